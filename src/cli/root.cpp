/*
 * Builds the qv command tree: each add* function creates the groups and leaf commands of one area
 * from CommandRow records, giving each its help text, argument rule, flags and handler.
 * newRootCommand calls these functions in turn under a root whose own action handles --version and
 * otherwise prints help. The handlers of commands that need an installed home are wrapped by
 * installed, which runs checkInstalled first. Some leaves are adjusted after creation through the
 * reference leaf returns: completion of service names and fork ids, blocked inherited flags, and
 * the valid arguments of skill. runCommandLine builds the tree and hands it, with the arguments,
 * to command::dispatch.
 */
#include "cli/root.hpp"

#include "cli/common.hpp"
#include "cli/completion.hpp"
#include "cli/handlers.hpp"
#include "command/help.hpp"

namespace qv::cli {
namespace {

// One leaf command as the add* functions write it. Their brace initialisers fill these members in
// this order, so reordering them changes what every row means. Rows that give no aliases leave the
// last member empty, and several rows pass nullptr for args.
struct CommandRow {
  std::string use;
  std::string short_text;
  std::string long_text;
  ArgRule args;
  Handler run;
  std::vector<Flag> flags;
  std::vector<std::string> aliases;
};

Command& leaf(Command& parent, CommandRow row) {
  auto c = std::make_unique<Command>();
  c->use = std::move(row.use);
  c->short_text = std::move(row.short_text);
  c->long_text = std::move(row.long_text);
  c->args = std::move(row.args);
  c->run = std::move(row.run);
  c->local_flags = std::move(row.flags);
  c->aliases = std::move(row.aliases);
  return parent.add(std::move(c));
}

// A group gets text only: no handler, argument rule or flags are set here. Its subcommands are
// attached later through the returned reference, and addProjectCommands adds a flag to its group
// with addFlag.
Command& group(Command& parent, std::string use, std::string short_text, std::string long_text) {
  auto c = std::make_unique<Command>();
  c->use = std::move(use);
  c->short_text = std::move(short_text);
  c->long_text = std::move(long_text);
  return parent.add(std::move(c));
}

// A command that works on the installed stack or the records in the qv home checks the
// installation before anything else, so that an empty home gets one clear answer instead of
// whatever fails first.
Handler installed(Handler run) {
  // The lambda takes ownership of the wrapped handler. When checkInstalled fails, its error is
  // returned unchanged and the wrapped handler never runs. Otherwise the handler's own exit code
  // or error passes straight through.
  return [run = std::move(run)](Invocation& inv) -> Result<int> {
    if (auto ok = checkInstalled(inv); !ok) return base::fail(std::move(ok).error());
    return run(inv);
  };
}

// The confirmation flag shared by down, db rm and bucket rm: boolean --yes with the short form -y.
Flag yesFlag() {
  return boolFlag("yes", 'y', "Skip confirmation prompt");
}

// The fork commands' own flags: the group declares none, so each command carries only those that
// mean something to it.
Flag worktreeFlag() {
  // Has the same name as the project group's --path, which the fork group lists in blocked_flags.
  // It has no short form and an empty default.
  return stringFlag("path", 0, "", "Path to the fork worktree");
}
// Same name and short form as yesFlag, but with help that speaks of a destructive operation. Fork
// sync, rm and prune use it.
Flag forkYesFlag() {
  return boolFlag("yes", 'y', "Confirm destructive operation");
}

// Only fork create and fork sync carry it; kForkCopy explains in their long help what it does to
// running containers.
Flag fastFlag() {
  return boolFlag("fast", 0,
                  "Stop the project's running containers for the copy and start them again");
}

// How create and sync copy the project's database, for their long help.
const char* kForkCopy =
    "The project's database is copied by the database server itself, file by file, when\n"
    "nothing else is connected to it (the project is stopped); otherwise it is dumped and\n"
    "restored, which rebuilds every index and takes longer. The command says which way it\n"
    "went. With --fast, the project's running containers (its own Compose project, not the\n"
    "shared stack) are stopped for the copy and started again right after it, also when\n"
    "the copy fails.";

// Shared by db ls and bucket ls. listRecords reads it with flagBool("check") to decide whether to
// ask the server for drift, which is also the only way the exit code can become 1.
Flag checkFlag() {
  return boolFlag("check", 0, "Compare each record with its server and mark drift");
}

// Fork commands that act on one fork take its id, or none inside the fork's worktree.
ArgRule forkIDArgs() {
  // At most one positional argument: a fork id, or none, in which case the current worktree or the
  // one --path names is used.
  return maximumArgs(1);
}

// Appended, after the examples, to the long help of each fork command that takes forkIDArgs: sync,
// rm, up and down.
const char* kForkID =
    "A fork id is the name qv project fork create printed for the fork, such as\n"
    "feat-login-page-9a1e5b; 'qv project fork ls' lists them. Without an id, the command\n"
    "acts on the fork of the worktree you are in, or of the worktree --path names.";

// Commands on the shared stack itself. install runs without the installed check, since it is the
// command that writes the home directory tree; up, down and status are wrapped.
void addStackCommands(Command& root) {
  leaf(root,
       {"install",
        "Install qv configuration files into ~/.config/qv",
        "Install creates the qv home directory tree (~/.config/qv) and writes the embedded\n"
        "configuration files: compose.yml, compose.local.yml, traefik/traefik.yml and\n"
        "traefik/dynamic/tls.yml, config.json and state.json, plus local TLS certificates\n"
        "made with mkcert.\n\n"
        "  qv install            install, refusing to overwrite files you changed\n"
        "  qv install --dry-run  show what would happen without changing anything\n"
        "  qv install --force    overwrite files that differ from the embedded versions\n\n"
        "Example output:\n"
        "  Files:\n"
        "    written         /home/me/.config/qv/compose.yml\n"
        "    up to date      /home/me/.config/qv/traefik/traefik.yml\n"
        "  ...\n"
        "  Skipped 1 unchanged file(s).\n\n"
        "With --json the same summary is a JSON document:\n"
        "  {\"files_written\": [...], \"state_init\": false, \"config_init\": false,\n"
        "   \"file_reports\": [{\"path\": \"...\", \"status\": \"written\"}, ...]}\n\n"
        "compose.local.yml is written only once and never overwritten: it is the place for\n"
        "machine-specific Compose overrides. A file that is byte-identical to the embedded\n"
        "version is silently skipped.",
        nullptr,
        runInstall,
        {boolFlag("dry-run", 0, "Print what would happen without making changes"),
         boolFlag("force", 0, "Overwrite existing files that differ from embedded versions")}});
  leaf(root,
       {"up",
        "Start the qv stack",
        "Start Traefik, Postgres, Valkey, MinIO and Mailpit from ~/.config/qv/compose.yml.\n\n"
        "This is the equivalent of a detached Compose up on that file. Progress goes to\n"
        "standard error, followed by one confirmation line on success.",
        nullptr,
        installed(runUp),
        {}});
  // Both --volumes (-v) and --yes (-y) are local to down; the help's warning about lost data
  // belongs to --volumes.
  leaf(root, {"down",
              "Stop and remove the qv stack",
              "Stop the qv stack and remove its containers and networks. Volumes survive.\n\n"
              "With --volumes the volumes are removed too, which loses all Postgres data, MinIO\n"
              "buckets and Valkey state.",
              nullptr,
              installed(runDown),
              {boolFlag("volumes", 'v', "Remove volumes (permanently deletes data)"), yesFlag()}});
  // The alias also makes this reachable as qv ps. The help fixes the exit code: 0 only when every
  // service is healthy.
  leaf(root, {"status",
              "Show qv stack status",
              "Show the state of each qv service: healthy, starting, unhealthy or down.\n\n"
              "The Compose projects running on the qv network are listed too. For container\n"
              "details use the Compose command line (docker compose ps).\n\n"
              "The exit code is 0 when every service is healthy and 1 otherwise.",
              nullptr,
              installed(runStatus),
              {},
              {"ps"}});
}

// Machine-level commands. Both run without the installed check and accept no positional arguments.
void addHostCommands(Command& root) {
  leaf(root,
       {"hosts",
        "Print or write the hosts-file lines for qv's host names",
        "Print a marked block of hosts-file lines that point every host qv serves at\n"
        "127.0.0.1: the stack's service hosts, every recorded project and every fork.\n\n"
        "  qv hosts          print the block\n"
        "  qv hosts --write  put the block into /etc/hosts (needs root)\n\n"
        "--write replaces the block between \"# >>> qv hosts >>>\" and \"# <<< qv hosts <<<\"\n"
        "(or adds it at the end) and leaves every other line alone, so hosts of removed\n"
        "projects and forks disappear and a second run changes nothing. The previous file is\n"
        "kept as /etc/hosts.qv-backup. A symbolic link or anything but a regular file is\n"
        "refused. QV_HOSTS_FILE names another file.\n\n"
        "With the root domain localhost ('qv config set-domain localhost', then\n"
        "'qv install --force') most systems need no hosts lines at all.",
        noArgs(),
        runHosts,
        {boolFlag("write", 0, "Write the block into the hosts file (needs root)")}});
  // Declares no flags of its own. The --json shown in its examples is the root's flag, added there
  // with true.
  leaf(root,
       {"doctor",
        "Check that qv and its stack work on this machine",
        "Check the engine, Compose, mkcert and its CA, the stack's certificates, ports, host\n"
        "names and health, the records against the servers, forks and the runtime. Each\n"
        "check prints one line: a tick, or a cross with the command or change that fixes it.\n\n"
        "  qv doctor\n"
        "  qv doctor --json\n\n"
        "The exit code is 0 when every check passes and 1 otherwise. Checks run side by\n"
        "side and end within QV_NETWORK_TIMEOUT seconds, whatever does not answer.",
        noArgs(),
        runDoctor,
        {}});
}

// The config group and its two leaves, all run without the installed check.
void addConfigCommands(Command& root) {
  auto& config = group(root, "config", "View and update qv configuration",
                       "View and update machine-local qv configuration stored in "
                       "~/.config/qv/config.json.");
  // Read-only. Its help gives the default root_domain "test" and the host name patterns derived
  // from it.
  leaf(config,
       {"get",
        "Show qv configuration",
        "Show the qv configuration and every name derived from it.\n\n"
        "  qv config get\n"
        "  qv config get --json\n\n"
        "root_domain defaults to \"test\". Service hosts are <service>.<root_domain> and\n"
        "project hosts <project>.qv.<root_domain>. preserved_email_domains holds by default\n"
        "the organisation mail domain and controls which e-mail domains qv db snapshot\n"
        "leaves unchanged during anonymisation.",
        noArgs(),
        runConfigGet,
        {}});
  // exactArgs(1) requires exactly one domain. The help tells the user that Traefik and the
  // certificates only follow the change after install --force and a stack restart.
  leaf(config, {"set-domain <root-domain>",
                "Set qv's root domain",
                "Set the root domain under which every qv host name lives.\n\n"
                "  qv config set-domain pi        services at https://traefik.pi, projects at "
                "<project>.qv.pi\n"
                "  qv config set-domain dev.test  services at https://traefik.dev.test\n\n"
                "A leading dot is accepted and stripped. After changing the root domain, run\n"
                "'qv install --force' to rewrite the Traefik config and generate matching\n"
                "certificates, then restart the stack.",
                exactArgs(1),
                runConfigSetDomain,
                {}});
}

// The db group holds create, rm, snapshot and ls. sql is attached to root instead, so it runs as
// qv sql.
void addDatabaseCommands(Command& root) {
  auto& db =
      group(root, "db", "Manage qv Postgres databases",
            "Create, remove, snapshot, and inspect databases in qv's shared Postgres instance.");
  // exactArgs(1) takes the database name. Like every database command here, it is wrapped in
  // installed.
  leaf(db, {"create <name>",
            "Create a Postgres database and user",
            "Create a database in the shared Postgres with a matching user and a generated\n"
            "password, recorded in ~/.config/qv/state.json.\n\n"
            "  qv db create shop\n"
            "  qv db create shop --json\n\n"
            "Creating a database that is already recorded prints the stored credentials and\n"
            "changes nothing. A database that exists in Postgres but is not recorded is refused\n"
            "rather than clobbered.",
            exactArgs(1),
            installed(runDBCreate),
            {}});
  // Confirmation comes through yesFlag. The help documents removing an absent database as success
  // with a notice.
  leaf(db, {"rm <name>",
            "Remove a Postgres database and user",
            "Remove the database and its owning user, then the state entry.\n\n"
            "Removing a database that does not exist succeeds with a notice.",
            exactArgs(1),
            installed(runDBRm),
            {yesFlag()}});
  // Uses maximumArgs(1) rather than exactArgs(1) because the URL may be given as - to read
  // standard input, or left out in favour of QV_SNAPSHOT_URL. The import alias reaches it too, and
  // stringListFlag lets --email-column be repeated.
  leaf(db, {"snapshot <database-url>",
            "Replace the current project's database from a PostgreSQL URL",
            "Snapshot the database at the URL and load it into the current project's database.\n\n"
            "Both the source and the current database are snapshotted first; if restoring the\n"
            "source fails, the project's former data is restored. Works from a project root, a\n"
            "subdirectory or a registered fork. The PostgreSQL tools run in the stack's db\n"
            "container, so they need not be installed on the host.\n\n"
            "--email-column takes table.column or schema.table.column and anonymises whole-field\n"
            "e-mail values after the restore: values stay stable within one import under\n"
            "example.test, and the domains listed in preserved_email_domains are left unchanged.\n"
            "Invalid, inherited, partition-parent or foreign-key-linked columns fail the\n"
            "operation and restore the former database.\n\n"
            "The operation replaces all data and requires --yes. The project or fork is stopped\n"
            "first and stays stopped; start it again with qv project up or qv project fork up.\n\n"
            "The URL may carry a password, which anyone on this machine can read in the process\n"
            "list while it is an argument. Keep it off the command line: give - to read the URL\n"
            "from standard input (qv db snapshot - --yes), or leave the argument out and set\n"
            "QV_SNAPSHOT_URL. Its query may hold only sslmode, connect_timeout and\n"
            "application_name (and password, which goes into a private password file).",
            maximumArgs(1),
            installed(runDBSnapshot),
            {boolFlag("yes", 'y', "Confirm replacement of the current project database"),
             stringListFlag("email-column", 0,
                            "Anonymize an email column after restore (repeatable: table.column or "
                            "schema.table.column)")},
            {"import"}});
  // Its help documents the shapes listRecords prints: a bare array without --check, and with
  // --check an object under "databases" (the plural runDBLs passes) plus "unrecorded".
  leaf(db, {"ls",
            "List the databases qv recorded",
            "List the databases in ~/.config/qv/state.json, one per line: name, owning role and\n"
            "creation time. Passwords are not shown (qv db create <name> prints them again).\n\n"
            "  qv db ls\n"
            "  qv db ls --check     also ask Postgres, and mark drift\n\n"
            "With --check each record is compared with the server: a database or role that is\n"
            "recorded but missing is marked, and databases and roles that exist in Postgres\n"
            "without a record are listed as unrecorded. The exit code is then 1 when anything\n"
            "drifted. With --json the list is a JSON array; with --check and --json a document\n"
            "{\"databases\": [...], \"unrecorded\": [...]}, each record with its \"drift\".",
            noArgs(),
            installed(runDBLs),
            {checkFlag()}});
  // Added to root, not to the db group, so the command is qv sql; it sits here beside the other
  // Postgres commands.
  leaf(root, {"sql",
              "Open psql for the current project's database",
              "Open an interactive psql session for the project or fork that contains the\n"
              "working directory. psql runs inside the stack's existing db container, so no\n"
              "PostgreSQL client is needed on the host.",
              noArgs(),
              installed(runSQL),
              {}});
}

// The bucket commands mirror the database ones: create, rm and ls, all behind the installed check.
void addBucketCommands(Command& root) {
  auto& bucket = group(root, "bucket", "Manage qv S3 buckets",
                       "Create and remove buckets in qv's shared MinIO instance.");
  // The S3_ENDPOINT and S3_PUBLIC_URL in the help are lines printBucketCreate prints. The endpoint
  // is kStoreEndpoint in provisioned.cpp.
  leaf(bucket, {"create <name>",
                "Create an S3 bucket with isolated credentials",
                "Create a bucket in the shared MinIO, a dedicated user and a policy scoped to the\n"
                "bucket; the credentials are recorded in ~/.config/qv/state.json.\n\n"
                "  qv bucket create uploads\n"
                "  qv bucket create uploads --json\n\n"
                "S3_ENDPOINT is the in-network address for containers on the qv network;\n"
                "S3_PUBLIC_URL goes through Traefik for browsers (for presigned URLs).\n\n"
                "Creating a bucket that is already recorded prints the stored credentials and\n"
                "changes nothing. A bucket that exists in MinIO but is not recorded is refused\n"
                "rather than clobbered.",
                exactArgs(1),
                installed(runBucketCreate),
                {}});
  // Takes --yes like db rm and adds its own --force, which the flag text ties to non-empty
  // buckets.
  leaf(bucket, {"rm <name>",
                "Remove an S3 bucket and its credentials",
                "Remove the bucket, its user and its policy, then the state entry.\n\n"
                "A bucket that exists nowhere is no error. When only one side knows the bucket,\n"
                "whatever is found is cleaned up and reported on standard error.",
                exactArgs(1),
                installed(runBucketRm),
                {yesFlag(), boolFlag("force", 0, "Force deletion of non-empty buckets")}});
  // Same shape as db ls, with "buckets" as the JSON key under --check and access_key as the login
  // field, as runBucketLs passes them.
  leaf(bucket,
       {"ls",
        "List the buckets qv recorded",
        "List the buckets in ~/.config/qv/state.json, one per line: name, access key and\n"
        "creation time. Secret keys are not shown (qv bucket create <name> prints them again).\n\n"
        "  qv bucket ls\n"
        "  qv bucket ls --check     also ask MinIO, and mark drift\n\n"
        "With --check each record is compared with MinIO: a bucket or user that is recorded\n"
        "but missing is marked, and buckets and users that exist in MinIO without a record\n"
        "are listed as unrecorded. The exit code is then 1 when anything drifted. With --json\n"
        "the list is a JSON array; with --check and --json a document\n"
        "{\"buckets\": [...], \"unrecorded\": [...]}, each record with its \"drift\".",
        noArgs(),
        installed(runBucketLs),
        {checkFlag()}});
}

// Appended to the long help of up, down, restart and rebuild, the commands that run Compose on the
// project's files; logs does not carry it.
const char* kProjectFileOrder =
    "Compose files are used in this order: the checkout's Compose file (the first of\n"
    "compose.yaml, compose.yml, docker-compose.yml, docker-compose.yaml) and its override\n"
    "(compose.override.yml and the like), as docker compose finds them; the generated\n"
    "compose.qv.yml; compose.dev.yml; compose.local.yml.";

// The project commands, the fork group nested under them, and the --path flag they share.
void addProjectCommands(Command& root) {
  auto& project = group(root, "project", "Manage a qv project's compose stack",
                        "Project-level commands to start, stop, restart, and view logs for a "
                        "single project.");
  // Added to the group with true, as --json is on the root. Later, ls and the fork group list it
  // in blocked_flags, each for the reason given there.
  addFlag(project, stringFlag("path", 0, "", "Path to the qv project directory"), true);

  // Wrapped in installed and takes no positional arguments. Name, resources and routes come only
  // from flags, and stringListFlag makes --route repeatable.
  leaf(project,
       {"init",
        "Configure the current project to use Quorvane",
        "Configure the Compose project in the current directory to use the shared qv\n"
        "stack. Without setup flags, init asks which resources the project needs and how\n"
        "browsers reach it. Agents and scripts pass --non-interactive, --postgres, --s3,\n"
        "--name and --route instead. The project needs a Compose file (compose.yaml,\n"
        "compose.yml, docker-compose.yml or docker-compose.yaml) with at least one service.\n\n"
        "A project name is 1 to 63 lower-case letters, digits and '-', starting and ending\n"
        "with a letter or digit (at least 3 with --s3); it defaults to the directory's name.\n\n"
        "Route syntax: SERVICE:PORT[:PATH[,PATH...]]. PORT is the service's internal port\n"
        "(1-65535) and each PATH starts with /: /* for everything, /api/* for everything\n"
        "below /api/. A lone route defaults to /*; with several, each names its paths. A\n"
        "service has one route, so give all its paths in that one.\n"
        "  qv project init --non-interactive --postgres --route web:3000:/* --route "
        "api:8080:/api/*,/ws",
        noArgs(),
        installed(runProjectInit),
        {stringFlag("name", 0, "", "Project name (defaults to the directory name)"),
         boolFlag("postgres", 0, "Provision and configure Postgres"),
         boolFlag("s3", 0, "Provision and configure S3-compatible storage"),
         stringListFlag("route", 0, "Public route: SERVICE:PORT[:PATH[,PATH...]] (repeatable)"),
         boolFlag("non-interactive", 0,
                  "Do not ask questions; omitted resources and routes are disabled")}});
  // The first operand is a std::string, so + joins kProjectFileOrder onto it. Two plain string
  // literals could not be joined with +.
  leaf(project, {"up",
                 "Start a project's compose stack",
                 std::string("Bring the project's services up detached, building images when "
                             "needed.\n\n") +
                     kProjectFileOrder,
                 nullptr,
                 installed(runProjectUp),
                 {}});
  // Same construction as up: the leaf's own sentence, then the shared file order.
  leaf(project,
       {"down",
        "Stop a project's compose stack",
        std::string("Remove the project's containers and networks; volumes are kept.\n\n") +
            kProjectFileOrder,
        nullptr,
        installed(runProjectDown),
        {}});
  leaf(project, {"restart",
                 "Restart a project's compose stack",
                 std::string("A down followed by an up: containers are recreated, so Compose file "
                             "and Dockerfile\nchanges take effect.\n\n") +
                     kProjectFileOrder,
                 nullptr,
                 installed(runProjectRestart),
                 {}});
  // maximumArgs(1) allows one optional service name; with none, every service is rebuilt, as the
  // help says.
  leaf(project, {"rebuild [service]",
                 "Rebuild a project's compose services",
                 std::string("Build without cache and force-recreate all services, or only the "
                             "named one.\n\n") +
                     kProjectFileOrder,
                 maximumArgs(1),
                 installed(runProjectRebuild),
                 {}});
  // intFlag gives --tail a default of 100 lines, and --follow has the short form -f.
  leaf(project, {"logs [service]",
                 "Show logs from a project's compose stack",
                 "Show the interleaved logs of all services, or of the named one, on standard "
                 "output.",
                 nullptr,
                 installed(runProjectLogs),
                 {intFlag("tail", 0, 100, "Show only the last N lines"),
                  boolFlag("follow", 'f', "Stream new log entries")}});
  // restart takes no service: it restarts the whole project, so it offers none.
  for (auto name : {"rebuild", "logs"}) {
    // findChild's result is dereferenced at once, so these names must match leaves already added
    // above, and the loop has to stay after them.
    project.findChild(name)->complete_args = completeProjectServices;
  }
  // runProjectURL reads --db to choose DATABASE_URL instead of APP_URL from the env file.
  leaf(project, {"url",
                 "Print the current project's Quorvane URL",
                 "Print the Traefik URL of the project or fork that contains the current\n"
                 "directory, or with --db its in-container Postgres connection string.",
                 noArgs(),
                 installed(runProjectURL),
                 {boolFlag("db", 0, "Print the current project's database connection string")}});
  // Unlike its neighbours, not wrapped in installed. runProjectSync works through runCentralStep
  // and starts or stops no containers.
  leaf(project,
       {"sync",
        "Prepare a project checkout to use Quorvane's central config",
        "Check that the checkout has the committed project files and that the generated\n"
        "configuration exists under ~/.config/qv/projects, and migrate old checkout-local\n"
        "generated files non-destructively. Never starts or stops containers.",
        noArgs(),
        runProjectSync,
        {}});
  // Wrapped in installed. It stops the Compose project of the same name and starts it again from
  // this checkout.
  leaf(project, {"switch",
                 "Switch the running project to this checkout or worktree",
                 "Prepare this checkout, stop the Compose project of the same project name and\n"
                 "start it again with this checkout as its working directory. Identity, host name\n"
                 "and resources stay the same; one checkout per project is active at a time.",
                 noArgs(),
                 installed(runProjectSwitch),
                 {}});
  // Also runs without the installed check. Its three flags are independent: --dry-run writes
  // nothing, --force replaces differing central files, and --remove-local deletes checkout-local
  // ones once migrated.
  leaf(project, {"migrate",
                 "Move a project's generated Quorvane config into ~/.config/qv",
                 "Move the old checkout-local layout to the worktree-safe central layout under\n"
                 "~/.config/qv/projects. By default the checkout-local files stay in place.\n"
                 "Identical central files are reused; differing ones are refused unless --force\n"
                 "is given. Use --remove-local once the project has been verified to work from\n"
                 "the central configuration.",
                 noArgs(),
                 runProjectMigrate,
                 {boolFlag("dry-run", 0, "Show what would change without writing files"),
                  boolFlag("force", 0, "Replace differing central generated config files"),
                  boolFlag("remove-local", 0,
                           "Remove checkout-local files after they are safely migrated")}});

  // The reference leaf returns is kept so that blocked_flags can be set just below.
  auto& ls = leaf(
      project, {"ls",
                "List the projects qv knows, with their forks",
                "List the projects in ~/.config/qv/state.json: each with the checkout it runs\n"
                "from, whether its Compose project is running, and below it its forks with their\n"
                "worktrees. A fork whose worktree is gone is marked; 'qv project fork prune'\n"
                "removes those. Running is asked of the Docker engine; when the engine cannot\n"
                "be reached it shows as unknown.\n\n"
                "  qv project ls\n"
                "  qv project ls --json",
                noArgs(),
                installed(runProjectLs),
                {}});
  // It lists every project; a checkout path means nothing to it.
  ls.blocked_flags = {"path"};

  // Nested under project, so its commands run as qv project fork ...; each leaf declares its own
  // flags.
  auto& fork = group(project, "fork", "Manage isolated project worktree environments",
                     "Create and manage isolated Postgres and Compose configuration for project "
                     "worktrees.");
  // The project's --path names a checkout; the fork commands that take a path name a worktree.
  fork.blocked_flags = {"path"};
  // exactArgs(1) takes the id to normalise. The literal is joined to std::string(kForkCopy) so
  // that + works. The completion loop below leaves create out, since its id names a fork that does
  // not exist yet.
  leaf(fork, {"create <id>",
              "Create an isolated environment for a worktree",
              "Give the git worktree you are in (or --path) its own copy of the project's\n"
              "database, env file, Compose override and host name, then print its id and URL.\n"
              "The id you give is normalised: lower-cased, runs of other characters made one\n"
              "'-', and six hex digits of its digest added, so feat/Login-Page becomes\n"
              "feat-login-page-9a1e5b. Later fork commands take that printed id, or none inside\n"
              "the worktree.\n\n" +
                  std::string(kForkCopy) +
                  "\n\n"
                  "  qv project fork create feat/Login-Page\n"
                  "  qv project fork create feat/Login-Page --fast\n"
                  "  qv project fork create login-fix --path ../shop-login",
              exactArgs(1),
              installed(runProjectForkCreate),
              {worktreeFlag(), fastFlag()}});
  // Takes an optional fork id, needs forkYesFlag because all fork data is replaced, and offers
  // fastFlag as create does.
  leaf(fork, {"sync [id]",
              "Replace a fork database with a fresh copy of its source database",
              "Stop the fork, drop its database and copy the project's database into it again,\n"
              "under the same role and password, so its env file stays valid. The fork is left\n"
              "stopped. All data in the fork database is replaced, so --yes is required.\n\n" +
                  std::string(kForkCopy) +
                  "\n\n"
                  "  qv project fork sync --yes                     the fork of this worktree\n"
                  "  qv project fork sync --yes --fast              the same, by file copy\n"
                  "  qv project fork sync feat-login-page-9a1e5b --yes\n\n" +
                  std::string(kForkID),
              forkIDArgs(),
              installed(runProjectForkSync),
              {worktreeFlag(), forkYesFlag(), fastFlag()}});
  // Besides --path and --yes it carries its own --force, which stops the fork by Compose project
  // name when its files are gone. prune removes forks the same way.
  leaf(fork, {"rm [id]",
              "Remove an isolated fork environment",
              "Stop the fork's Compose project, then drop its database and role and delete its\n"
              "generated config. The worktree is never touched.\n\n"
              "  qv project fork rm --yes                       the fork of this worktree\n"
              "  qv project fork rm feat-login-page-9a1e5b --yes\n\n"
              "When the fork's worktree or its compose.yml no longer exists, the fork cannot be\n"
              "stopped from its files and rm refuses; --force then stops the fork's containers\n"
              "by their Compose project name alone and goes on with the removal. To remove\n"
              "every fork whose worktree is gone, use 'qv project fork prune'.\n\n" +
                  std::string(kForkID),
              forkIDArgs(),
              installed(runProjectForkRm),
              {worktreeFlag(), forkYesFlag(),
               boolFlag("force", 0,
                        "Stop the fork by Compose project name when its worktree or compose.yml "
                        "is gone")}});
  // Takes only --path besides the id; its help requires the shared stack to be running, which fork
  // down does not need.
  leaf(fork, {"up [id]",
              "Start a fork's Compose project",
              "Start the fork's Compose project beside the project's, building images when\n"
              "needed: the worktree's Compose files with the fork's override and env file. The\n"
              "shared stack must be running.\n\n"
              "  qv project fork up                             the fork of this worktree\n"
              "  qv project fork up feat-login-page-9a1e5b\n\n" +
                  std::string(kForkID),
              forkIDArgs(),
              installed(runProjectForkUp),
              {worktreeFlag()}});
  leaf(fork, {"down [id]",
              "Stop a fork's Compose project",
              "Remove the fork's containers and networks; its volumes and database are kept.\n"
              "Works with the shared stack down.\n\n"
              "  qv project fork down                           the fork of this worktree\n"
              "  qv project fork down feat-login-page-9a1e5b\n\n" +
                  std::string(kForkID),
              forkIDArgs(),
              installed(runProjectForkDown),
              {worktreeFlag()}});
  // Completes existing fork ids for the four commands that take one. create is left out because it
  // names a new fork, and ls and prune take no id. As above, each name must match a leaf already
  // added.
  for (auto name : {"sync", "rm", "up", "down"}) {
    fork.findChild(name)->complete_args = completeForkIDs;
  }
  // Declares no flags; --json comes from the root, and the help gives the empty forms for both
  // outputs.
  leaf(fork, {"ls",
              "List isolated fork environments",
              "List every recorded fork, one per line: its id, its database and its worktree.\n"
              "At a terminal an empty list says \"No forks.\"; with --json it is [].\n\n"
              "  qv project fork ls\n"
              "  qv project fork ls --json",
              noArgs(),
              installed(runProjectForkLs),
              {}});
  // Takes only --yes; without it, the handler asks for a typed confirmation, as the help says.
  leaf(fork, {"prune",
              "Remove every fork whose worktree is gone",
              "Find the forks whose worktree directory no longer exists, list them, and remove\n"
              "each one as 'qv project fork rm --force' does: its containers are stopped by\n"
              "name, its database and role dropped, its generated config deleted and its records\n"
              "removed. Asks for a typed \"yes\" first unless --yes is given.\n\n"
              "  qv project fork prune\n"
              "  qv project fork prune --yes",
              noArgs(),
              installed(runProjectForkPrune),
              {forkYesFlag()}});
}

// Commands outside the stack and the projects; none of them is wrapped in installed.
void addOtherCommands(Command& root) {
  auto& skill = leaf(
      root, {"skill [generic|pi|opencode|claude|codex]",
             "Install Quorvane agent skills",
             "Install the embedded Quorvane skills for a coding agent:\n\n"
             "  generic   ~/.config/agents/skills (always updates its copies)\n"
             "  pi        ~/.pi/agent/skills\n"
             "  opencode  ~/.config/opencode/skills\n"
             "  claude    ~/.claude/skills\n"
             "  codex     ~/.codex/skills\n\n"
             "Installed SKILL.md files carry the version of qv that installed them. Identical\n"
             "files are skipped; differing ones are refused unless --force is given.",
             onlyValidArgs(1, {"generic", "pi", "opencode", "claude", "codex"}),
             runSkill,
             {boolFlag("dry-run", 0, "Print what would happen without making changes"),
              boolFlag("force", 0, "Overwrite existing Quorvane skill files that differ")}});
  // onlyValidArgs above and valid_args here hold the same five names in two separate lists, so an
  // added agent must go into both.
  skill.valid_args = {"generic", "pi", "opencode", "claude", "codex"};

  // Runs without the installed check. It is the step that moves the older runtime into
  // ~/.config/qv and installs the current runtime files.
  leaf(root, {"migrate",
              "Migrate a Kelvo runtime to Quorvane",
              "Move the version-1 runtime in ~/.config/kelvo to ~/.config/qv: prepare the\n"
              "Quorvane Postgres administrator, stop the old shared stack without deleting data,\n"
              "move the runtime state, rewrite the generated project configuration and install\n"
              "the current runtime files. Project stacks are not restarted. Run\n"
              "'qv install --force' before starting the stack.\n\n"
              "The old stack's Postgres must be running: the qv administrator is added with\n"
              "the legacy administrator kelvo, whose password is QV_LEGACY_POSTGRES_PASSWORD\n"
              "(default qozu). Both home directories must be on one file system.",
              noArgs(),
              runMigrate,
              {}});
  // The root's --version flag also reaches this handler, since the root's action calls runVersion
  // directly.
  leaf(root, {"version",
              "Print version information",
              "Print the qv version, the toolchain that built it and the target platform:\n\n"
              "  qv version         qv version dev (gcc 12.2.0 linux/amd64)\n"
              "  qv version --json  {\"version\":\"dev\",\"toolchain_version\":...,\"os\":...,"
              "\"arch\":...}\n\n"
              "The version string is fixed at build time and is \"dev\" for local builds.",
              nullptr,
              runVersion,
              {}});
}

}  // namespace

// Builds a fresh tree on every call, so no command state carries over from one call to the next.
std::unique_ptr<Command> newRootCommand() {
  auto root = std::make_unique<Command>();
  root->use = "qv";
  root->short_text = "Local development environment manager";
  root->long_text =
      "Quorvane creates and controls local development environments.\n\n"
      "It provides shared infrastructure (Postgres, Valkey, MinIO, Mailpit, Traefik)\n"
      "that projects connect to over a shared Docker network.";
  // Added with true, the same argument --path gets on the project group, and handlers read it
  // through inv.json(). --version below is added without true and is checked in the root's action.
  addFlag(*root, boolFlag("json", 0, "Output in JSON format"), true);
  addFlag(*root, boolFlag("version", 0, "Print version information (the same as qv version)"));
  // The root's own action: --version, else its help.
  root->run = [](Invocation& inv) -> Result<int> {
    // --version takes precedence over help. Otherwise the help of inv.command is printed and the
    // exit code is 0.
    if (inv.flagBool("version")) return runVersion(inv);
    command::printHelp(inv.command, inv.term.out);
    return 0;
  };

  // Subcommands are attached area by area in this order; each add* function creates its own groups
  // under the root it is given.
  addStackCommands(*root);
  addHostCommands(*root);
  addConfigCommands(*root);
  addDatabaseCommands(*root);
  addBucketCommands(*root);
  addProjectCommands(*root);
  addOtherCommands(*root);
  // Called last, once every qv command is in the tree, with the scripts shellScripts provides.
  command::addBuiltins(*root, shellScripts());
  return root;
}

// Builds a new tree, then hands it with args, term, world and stop to command::dispatch and
// returns whatever it returns. err_message is passed by reference into dispatch.
int runCommandLine(const std::vector<std::string>& args, base::Terminal& term,
                   const base::World& world, std::stop_token stop, std::string& err_message) {
  auto root = newRootCommand();
  return command::dispatch(*root, args, term, world, stop, err_message);
}

}  // namespace qv::cli
