// Forks of a project for git worktrees and database snapshots from a PostgreSQL URL, run through
// the built qv against the stack on the private test engine: a real git worktree, the fork's
// own database, env file, override and Compose project beside the project's, and snapshot
// failures and interrupts that must leave the former data as it was.
#include "base/files.hpp"
#include "base/json.hpp"
#include "docker/client.hpp"
#include "postgres/admin.hpp"
#include "postgres/connection.hpp"
#include "postgres/container.hpp"
#include "project/generate.hpp"
#include "state/state.hpp"
#include "tests/support/run_qv.hpp"
#include "tests/support/stack.hpp"
#include "tests/support/text.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <thread>

namespace qv {
namespace {

using testing::lines;
using testing::RunOptions;
using testing::runProgram;
using testing::RunResult;

// The administrator password holds a single quote and a space; it is handed to the shared stack
// here, and exec() reaches it again through kStack.adminEnv().
const std::string kAdminPassword = "fork'pw 2";
// Each Snapshot test searches standard error, the db container's process list and the engine's
// exec records for this exact text, so it must not occur anywhere else in the output.
const std::string kSourcePassword = "Src-S3cret-Pw";
// startSource() creates this container only when `docker inspect` cannot find it, so the first
// Snapshot test creates it and every later test reuses it.
const std::string kSourceContainer = "qv-fork-test-source";

// The git identity variables let makeProject() commit without a global git configuration. The
// projects listed are the project "app" and every fork id that the tests below create.
[[maybe_unused]] auto& kStack =
    testing::SharedStack::add({.adminPassword = kAdminPassword,
                               .env = {{"GIT_AUTHOR_NAME", "t"},
                                       {"GIT_AUTHOR_EMAIL", "t@example.test"},
                                       {"GIT_COMMITTER_NAME", "t"},
                                       {"GIT_COMMITTER_EMAIL", "t@example.test"}},
                               .projects = {"app", "feature-login-1ce277", "gone-283bb9",
                                            "gone2-be63b0", "fast-115dc3", "snap-1c2732"},
                               .containers = {kSourceContainer}});

// The sample app: it records its own APP_URL in its database once, then idles with a connection
// to it open, as a running app does (idle: a server process busy in a query would outlive the
// container). Its worker needs no database.
const char* kCompose =
    "services:\n"
    "  webapp:\n"
    "    image: qv-test/postgres:15\n"
    "    stop_signal: SIGKILL\n"
    "    entrypoint: [\"sh\", \"-c\"]\n"
    "    command:\n"
    "      - >-\n"
    "        until psql \"$$DATABASE_URL\" -qc \"INSERT INTO hits VALUES ('$$APP_URL')\";\n"
    "        do sleep 1; done; sleep 86400 | psql \"$$DATABASE_URL\"\n"
    "  worker:\n"
    "    image: qv-test/postgres:15\n"
    "    stop_signal: SIGKILL\n"
    "    entrypoint: [\"sleep\", \"86400\"]\n";

// Every test shares one stack. makeProject() does its work once per stack and then returns early,
// so later tests find the project, its worktree and its seeded database in whatever state earlier
// tests left them.
class Fork : public testing::SharedStackTest {
 protected:
  void SetUp() override {
    SharedStackTest::SetUp();
    // After a skip or a fatal failure in the base SetUp the stack is unusable, so the options and
    // home are left unset.
    if (IsSkipped() || HasFatalFailure()) return;
    opts_ = kStack.options();
    home_ = kStack.qvHome();
  }

  // The fork commands choose the project or the fork from the working directory, so each call
  // names the directory to run in.
  RunResult qv(const std::vector<std::string>& args, const std::string& dir) {
    RunOptions o = opts_;
    o.dir = dir;
    return testing::runQv(args, o);
  }
  // With -e, the script stops at the first failing step and its exit code is nonzero, which the
  // callers assert on.
  RunResult sh(const std::string& script, const std::string& dir) {
    RunOptions o = opts_;
    o.dir = dir;
    return runProgram({"sh", "-ec", script}, o);
  }

  // A project "app" with PostgreSQL in a git checkout with a worktree, its database seeded.
  void makeProject() {
    root_ = kStack.file("src/app");
    worktree_ = kStack.file("src/app-feature");
    // A second call, from a later test, returns here. The static appPassword_ still holds the
    // password set by the first call, so exec(..., "app") keeps working.
    if (std::filesystem::exists(root_)) return;
    // The database is created through qv with --json, because the record it prints carries the
    // generated password for the project's role.
    auto created = qv({"--json", "db", "create", "app"}, kStack.path());
    ASSERT_EQ(created.code, 0) << describe(created);
    auto record = base::parse_json(created.out);
    ASSERT_EQ(record.error, "") << created.out;
    std::filesystem::create_directories(root_);
    // The third argument is what the nopg project below turns off to get the "does not declare
    // resources.postgres" refusal; here it is on.
    testing::writeFile(root_ + "/qv.yml", project::initQVYAML("app", "test", true, false,
                                                              {{"webapp", "5432", {"/*"}}}));
    testing::writeFile(root_ + "/compose.yml", kCompose);
    // The worktree is created as a sibling of the checkout on a new branch "feature". worktree_
    // points at it, and the fork tests run qv from there.
    auto git =
        sh("git init -q -b main . && git add qv.yml compose.yml && git commit -qm init && git "
           "worktree add -q ../app-feature -b feature",
           root_);
    ASSERT_EQ(git.code, 0) << describe(git);

    // The project's files in the qv home are written by hand: an env file built from the database
    // record, kept at mode 0600 because it holds the password, and the Compose override that reads
    // that env file.
    std::string dir = home_ + "/projects/app";
    std::filesystem::create_directories(dir);
    appPassword_ = record.value["password"].get<std::string>();
    state::Database db{"app", "app", appPassword_, {}};
    testing::writeFile(dir + "/env", project::initEnvFromRecords("app", "test", &db, nullptr));
    ::chmod((dir + "/env").c_str(), 0600);
    testing::writeFile(dir + "/compose.qv.yml",
                       project::initComposeQV("app", "test", dir + "/env", {{"webapp", {}}},
                                              {{"webapp", "5432", {"/*"}}}));
    // The tables are created as the role "app", so the project's role owns them. The fork tests
    // later check that none of this ownership is carried into a fork.
    exec("app",
         "CREATE TABLE items (v text); INSERT INTO items VALUES ('one'), ('two'); "
         "CREATE TABLE hits (url text);",
         "app");
  }

  // Runs SQL statements (split at "; ") in a database, as the administrator or as the project's
  // role; the last one's rows come back with "|" between values and "\n" between rows.
  std::string exec(const std::string& db, const std::string& sql, const std::string& role = "qv") {
    // Statements run as the administrator by default. Any other role name is connected with
    // appPassword_, so "app" is the only other role that can log in through here.
    auto settings = postgres::adminSettings(kStack.adminEnv(), db);
    EXPECT_TRUE(settings);
    if (!settings) return "";
    if (role != "qv") {
      settings->user = role;
      settings->password = appPassword_;
    }
    auto c = postgres::Connect(*settings);
    EXPECT_TRUE(c) << c.error().message();
    if (!c) return "";
    // The statements are split at every "; ". For example, "A; B; C" runs as A, B and C. A literal
    // holding "; " would be split as well, and a trailing ";" stays part of the last statement.
    std::vector<std::string> statements;
    size_t start = 0;
    for (size_t at; (at = sql.find("; ", start)) != std::string::npos; start = at + 2) {
      statements.push_back(sql.substr(start, at - start));
    }
    statements.push_back(sql.substr(start));
    std::string out;
    for (const auto& stmt : statements) {
      auto rows = c->query(stmt);
      EXPECT_TRUE(rows) << stmt << ": " << rows.error().message();
      if (!rows) return "";
      // out is cleared before each statement, so only the last statement's rows come back. Rows
      // {"a","b"} and {"c","d"} give "a|b\nc|d".
      out.clear();
      for (const auto& row : rows->values) {
        if (!out.empty()) out += "\n";
        for (size_t i = 0; i < row.size(); ++i) out += (i ? "|" : "") + row[i];
      }
    }
    return out;
  }
  // The database's schema and data as pg_dump writes them: equal text means equal contents.
  std::string dump(const std::string& db) {
    // pg_dump runs inside the db container as the administrator, and the plain SQL output is read
    // back through the engine client.
    auto r = postgres::execInContainer({}, *client_, container_, {"pg_dump", "-U", "qv", db});
    EXPECT_TRUE(r) << r.error().message();
    // Less the random key that each dump's \restrict line carries.
    std::string out;
    for (const auto& l : lines(r ? *r : "")) {
      // Equal databases would otherwise give unequal dumps, because of the random key on these two
      // lines.
      if (l.rfind("\\restrict ", 0) != 0 && l.rfind("\\unrestrict ", 0) != 0) out += l + "\n";
    }
    return out;
  }
  // This gives two rows, each a sorted comma-joined list: databases first, then roles. Comparing
  // the text before and after an operation shows any database or role left behind.
  std::string databasesAndRoles() {
    return exec("qv",
                "SELECT string_agg(datname, ',' ORDER BY datname) FROM pg_database UNION ALL "
                "SELECT string_agg(rolname, ',' ORDER BY rolname) FROM pg_roles");
  }
  // `|| true` turns grep's no-match status into success, so an empty string means no qv- files are
  // left in /tmp. When the exec fails, the error text is returned, so a check against "" fails.
  std::string tmpFiles() {
    auto r = postgres::execInContainer({}, *client_, container_,
                                       {"sh", "-c", "ls /tmp | grep '^qv-' || true"});
    return r ? *r : r.error().message();
  }
  // Command lines of every process in the db container, one per line.
  std::string processes() {
    // Each cmdline file separates arguments with NUL bytes. tr turns them into spaces, so a whole
    // command line can be searched as one string.
    auto r = postgres::execInContainer(
        {}, *client_, container_,
        {"sh", "-c", "for f in /proc/[0-9]*/cmdline; do tr '\\0' ' ' < $f; echo; done"});
    return r ? *r : "";
  }

  RunOptions opts_;
  std::string home_, root_, worktree_;
  // This is static, so the password outlives the test object that created the project and still
  // serves the later tests, whose makeProject() returns early.
  static inline std::string appPassword_;
};

TEST_F(Fork, CreateRunBesideSyncListRemove) {
  makeProject();
  ASSERT_FALSE(HasFatalFailure());
  // The id is the slug of "Feature/Login" plus a suffix. The database and role name is the same id
  // with '-' turned into '_'.
  const std::string id = "feature-login-1ce277";
  const std::string db = "feature_login_1ce277";
  const std::string forkDir = home_ + "/projects/" + id;

  auto created = qv({"project", "fork", "create", "Feature/Login"}, worktree_);
  ASSERT_EQ(created.code, 0) << describe(created);
  EXPECT_EQ(created.out, "Created fork \"" + id + "\": https://" + id + ".qv.test\n");
  // A second create from the same worktree prints exactly the first message, so creating a fork
  // that already belongs to this worktree is not an error.
  EXPECT_EQ(qv({"project", "fork", "create", "Feature/Login"}, worktree_).out, created.out);

  // A copy: the rows, every object the fork role's, and nothing of the project's role in it:
  // no object it owns, no right granted to it, no default privilege of its own.
  auto ownedByOthers = [&] {
    return exec(db,
                "SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                "WHERE n.nspname = 'public' AND pg_get_userbyid(c.relowner) <> '" +
                    db + "'");
  };
  // pg_shdepend records owners, granted rights and default privileges. No row tying role app to
  // the fork's database means the project's role left no trace in it.
  auto projectRoleTies = [&] {
    return exec("qv",
                "SELECT count(*) FROM pg_shdepend WHERE refobjid = 'app'::regrole AND dbid = "
                "(SELECT oid FROM pg_database WHERE datname = '" +
                    db + "')");
  };
  // With the project stopped nobody else uses its database: the server copies its files.
  EXPECT_NE(created.err.find("Copied database \"app\" by file copy."), std::string::npos)
      << created.err;
  EXPECT_EQ(exec(db, "SELECT string_agg(v, ',' ORDER BY v) FROM items"), "one,two");
  EXPECT_EQ(ownedByOthers(), "0");
  EXPECT_EQ(projectRoleTies(), "0");
  // The env file differs in exactly the three lines.
  auto projectEnv = lines(testing::readFile(home_ + "/projects/app/env"));
  auto forkEnv = lines(testing::readFile(forkDir + "/env"));
  ASSERT_EQ(projectEnv.size(), forkEnv.size());
  std::vector<std::string> changed;
  for (size_t i = 0; i < forkEnv.size(); ++i) {
    if (forkEnv[i] != projectEnv[i]) changed.push_back(forkEnv[i].substr(0, forkEnv[i].find('=')));
  }
  EXPECT_EQ(changed, (std::vector<std::string>{"DATABASE_URL", "SMTP_FROM", "APP_URL"}));
  // `config -q` only validates the merged files under the fork's project name. It starts nothing.
  auto config = sh("docker compose -p " + id + " --project-directory . -f compose.yml -f " +
                       forkDir + "/compose.qv.yml --env-file " + forkDir + "/env config -q",
                   worktree_);
  EXPECT_EQ(config.code, 0) << describe(config);

  // Refusals.
  const std::string noPostgres = kStack.file("src/nopg");
  std::filesystem::create_directories(noPostgres);
  // The same generator with PostgreSQL turned off gives a project that the fork commands must
  // refuse.
  testing::writeFile(noPostgres + "/qv.yml", project::initQVYAML("nopg", "test", false, false, {}));
  struct Refusal {
    std::vector<std::string> args;
    std::string dir, err;
  };
  // Each refusal runs where the command is wrong: create from the main checkout when the fork
  // belongs to the worktree, sync and rm without --yes, and up and sync given the branch name
  // rather than the fork id.
  const Refusal refusals[] = {
      {{"project", "fork", "create", "Feature/Login"},
       root_,
       "fork \"" + id + "\" already belongs to " + worktree_ + ""},
      {{"project", "fork", "create", "x"},
       noPostgres,
       "project \"nopg\" does not declare resources.postgres: true in qv.yml"},
      {{"project", "fork", "sync", id},
       root_,
       "fork sync replaces all data in the fork database — rerun with --yes"},
      {{"project", "fork", "rm", id},
       root_,
       "fork rm deletes the fork database and generated config — rerun with --yes"},
      {{"project", "fork", "up", "Feature/Login"}, root_, "unknown fork \"Feature/Login\""},
      {{"project", "fork", "sync", "Feature/Login", "--yes"},
       root_,
       "stopping fork before sync: unknown fork \"Feature/Login\""},
  };
  for (const auto& r : refusals) {
    auto got = qv(r.args, r.dir);
    EXPECT_EQ(got.code, 1) << describe(got);
    // The entry prints the error twice: "Error: " and the message, then the message alone.
    EXPECT_EQ(got.err, "Error: " + r.err + "\n" + r.err + "\n");
  }

  // The fork runs beside the project; each app writes into its own database only.
  auto projectUp =
      sh("docker compose -p app --project-directory . -f compose.yml -f " + home_ +
             "/projects/app/compose.qv.yml --env-file " + home_ + "/projects/app/env up -d",
         root_);
  ASSERT_EQ(projectUp.code, 0) << describe(projectUp);
  // Inside its worktree, up needs no id: it starts that worktree's fork.
  auto up = qv({"project", "fork", "up"}, worktree_);
  ASSERT_EQ(up.code, 0) << describe(up);
  EXPECT_EQ(up.out, "");
  std::string projectHits, forkHits;
  // The poll runs for up to 60 seconds. The webapp retries its INSERT every second until its
  // database accepts it, so both rows can take a while to appear.
  for (int i = 0; i < 60 && (projectHits.empty() || forkHits.empty()); ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    projectHits = exec("app", "SELECT string_agg(url, ',') FROM hits");
    forkHits = exec(db, "SELECT string_agg(url, ',') FROM hits");
  }
  // Each database holds only its own app's URL. This shows that the fork's env file sent its
  // webapp to the fork's database.
  EXPECT_EQ(projectHits, "https://app.qv.test");
  EXPECT_EQ(forkHits, "https://" + id + ".qv.test");
  // project ls asks the engine what runs: the project and its fork.
  auto projects = qv({"--json", "project", "ls"}, root_);
  ASSERT_EQ(projects.code, 0) << describe(projects);
  auto listed = base::parse_json(projects.out);
  ASSERT_EQ(listed.error, "") << projects.out;
  ASSERT_EQ(listed.value.size(), 1u) << projects.out;
  EXPECT_EQ(listed.value[0]["name"], "app");
  EXPECT_EQ(listed.value[0]["running"], true);
  ASSERT_EQ(listed.value[0]["forks"].size(), 1u) << projects.out;
  EXPECT_EQ(listed.value[0]["forks"][0]["id"], id);
  EXPECT_EQ(listed.value[0]["forks"][0]["running"], true);

  // The one-argument form works from anywhere.
  auto down = qv({"project", "fork", "down", id}, root_);
  ASSERT_EQ(down.code, 0) << describe(down);
  auto left =
      runProgram({"docker", "ps", "-q", "--filter", "label=com.docker.compose.project=" + id});
  EXPECT_EQ(left.out, "");

  // Sync: fresh data, same password, later synced_at.
  exec("app", "INSERT INTO items VALUES ('three')");
  const std::string envBefore = testing::readFile(forkDir + "/env");
  auto synced = qv({"--json", "project", "fork", "sync", id, "--yes"}, root_);
  ASSERT_EQ(synced.code, 0) << describe(synced);
  EXPECT_EQ(exec(db, "SELECT string_agg(v, ',' ORDER BY v) FROM items"), "one,three,two");
  EXPECT_EQ(testing::readFile(forkDir + "/env"), envBefore);
  std::string pw;
  for (const auto& l : forkEnv) {
    // forkEnv was read before the sync. The scheme's ':' lies before index 25, so the search finds
    // the ':' in front of the password, and the 24 characters after it are taken as the password.
    if (l.rfind("DATABASE_URL=", 0) == 0) pw = l.substr(l.find(':', 25) + 1, 24);
  }
  // Logging in as the fork's role with the password from before the sync proves that sync kept it.
  auto login = postgres::Connect({"localhost", "5432", db, pw, db});
  EXPECT_TRUE(login) << login.error().message();
  // The JSON object is taken from the last "{\n" in the output.
  auto doc = base::parse_json(synced.out.substr(synced.out.rfind("{\n")));
  ASSERT_EQ(doc.error, "");
  // The two timestamps are compared as strings.
  EXPECT_GT(doc.value["synced_at"].get<std::string>(), doc.value["created_at"].get<std::string>());
  EXPECT_EQ(ownedByOthers(), "0");
  EXPECT_EQ(projectRoleTies(), "0");
  // While something uses the project's database, sync copies by dump and restore instead, to
  // the same effect.
  exec("app", "INSERT INTO items VALUES ('four')");
  {
    auto settings = postgres::adminSettings(kStack.adminEnv(), "app");
    ASSERT_TRUE(settings);
    auto inUse = postgres::Connect(*settings);
    ASSERT_TRUE(inUse) << inUse.error().message();
    auto again = qv({"project", "fork", "sync", id, "--yes"}, root_);
    ASSERT_EQ(again.code, 0) << describe(again);
    EXPECT_NE(again.err.find(
                  "Copied database \"app\" by dump and restore: the source database is in use."),
              std::string::npos)
        << again.err;
  }
  EXPECT_EQ(exec(db, "SELECT string_agg(v, ',' ORDER BY v) FROM items"), "four,one,three,two");
  EXPECT_EQ(ownedByOthers(), "0");
  EXPECT_EQ(projectRoleTies(), "0");

  // The text listing has one line per fork with id, database and worktree path, separated by tabs.
  auto ls = qv({"project", "fork", "ls"}, root_);
  EXPECT_EQ(ls.out, id + "\t" + db + "\t" + worktree_ + "\n");
  auto lsJSON = qv({"--json", "project", "fork", "ls"}, root_);
  auto list = base::parse_json(lsJSON.out);
  ASSERT_EQ(list.error, "") << lsJSON.out;
  ASSERT_EQ(list.value.size(), 1u);
  EXPECT_EQ(list.value[0]["path"], worktree_);
  EXPECT_EQ(list.value[0]["source_project"], "app");

  auto rm = qv({"project", "fork", "rm", id, "--yes"}, root_);
  ASSERT_EQ(rm.code, 0) << describe(rm);
  EXPECT_EQ(rm.out, "Removed fork \"" + id + "\".\n");
  // Removing the fork drops its database and role, its directory in the qv home and every mention
  // of it in state.json.
  EXPECT_EQ(exec("qv", "SELECT count(*) FROM pg_database WHERE datname = '" + db + "'"), "0");
  EXPECT_EQ(exec("qv", "SELECT count(*) FROM pg_roles WHERE rolname = '" + db + "'"), "0");
  EXPECT_FALSE(std::filesystem::exists(forkDir));
  auto st = testing::readFile(home_ + "/state.json");
  EXPECT_EQ(st.find(db), std::string::npos) << st;
  EXPECT_EQ(qv({"--json", "project", "fork", "ls"}, root_).out, "[]\n");
  // The project started above is taken down without qv, using the stack's neutral options.
  runProgram({"docker", "compose", "-p", "app", "down", "-t", "1"}, kStack.neutral());
}

// Forks whose worktree was deleted: rm refuses without --force, rm --force stops the containers by
// name; prune finds every such fork, lists it and removes it completely.
TEST_F(Fork, RemovalOfForksWhoseWorktreeIsGone) {
  makeProject();
  ASSERT_FALSE(HasFatalFailure());
  std::vector<std::string> ids;
  // For each fork: add a worktree, create and start the fork from it, then delete the worktree.
  // The fork's record and containers outlive it.
  for (const std::string name : {"gone", "gone2"}) {
    const std::string dir = kStack.file("src/app-" + name);
    auto add = sh("git worktree add -q ../app-" + name + " -b " + name, root_);
    ASSERT_EQ(add.code, 0) << describe(add);
    auto created = qv({"project", "fork", "create", name}, dir);
    ASSERT_EQ(created.code, 0) << describe(created);
    // The id is cut from `Created fork "<id>": ...`. The quote opening the id ends at offset 14,
    // and the id runs to the next quote.
    ids.push_back(created.out.substr(14, created.out.find('"', 14) - 14));
    auto up = qv({"project", "fork", "up"}, dir);
    ASSERT_EQ(up.code, 0) << describe(up);
    ASSERT_EQ(sh("git worktree remove --force ../app-" + name, root_).code, 0);
  }
  // The id derived for gone2 must match the one that the shared stack was given in its projects
  // list.
  ASSERT_EQ(ids[1], "gone2-be63b0");
  auto containersOf = [](const std::string& id) {
    return runProgram({"docker", "ps", "-aq", "--filter", "label=com.docker.compose.project=" + id})
        .out;
  };

  // Without --force, rm first tries to load the fork's Compose project from the deleted worktree,
  // and that fails.
  auto refused = qv({"project", "fork", "rm", ids[0], "--yes"}, root_);
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err.rfind("Error: stopping fork before removal: loading fork project: ", 0), 0u)
      << refused.err;
  auto forced = qv({"project", "fork", "rm", ids[0], "--yes", "--force"}, root_);
  ASSERT_EQ(forced.code, 0) << describe(forced);
  EXPECT_EQ(containersOf(ids[0]), "");

  // project ls marks the remaining fork as having no worktree, and its containers still exist.
  EXPECT_NE(qv({"project", "ls"}, root_).out.find("\tworktree gone\n"), std::string::npos);
  EXPECT_NE(containersOf(ids[1]), "");
  auto pruned = qv({"project", "fork", "prune", "--yes"}, root_);
  ASSERT_EQ(pruned.code, 0) << describe(pruned);
  EXPECT_EQ(pruned.out, "Forks whose worktree is gone:\n  " + ids[1] + "\t" +
                            kStack.file("src/app-gone2") + "\nRemoved fork \"" + ids[1] + "\".\n");
  EXPECT_EQ(containersOf(ids[1]), "");
  EXPECT_EQ(exec("qv", "SELECT count(*) FROM pg_database WHERE datname = 'gone2_be63b0'"), "0");
  EXPECT_EQ(exec("qv", "SELECT count(*) FROM pg_roles WHERE rolname = 'gone2_be63b0'"), "0");
  EXPECT_FALSE(std::filesystem::exists(home_ + "/projects/" + ids[1]));
  EXPECT_EQ(qv({"project", "fork", "ls"}, root_).out, "");
  // A second prune finds nothing to do and says so.
  EXPECT_EQ(qv({"project", "fork", "prune", "--yes"}, root_).out,
            "No forks whose worktree is gone.\n");
}

// A running project holds its database, so a fork of it is dumped and restored; --fast stops the
// project's running containers for a file copy and starts the same containers again, leaving a
// stopped one stopped.
TEST_F(Fork, FastStopsTheRunningProjectForAFileCopy) {
  makeProject();
  ASSERT_FALSE(HasFatalFailure());
  const std::string dir = kStack.file("src/app-fast");
  const std::string id = "fast-115dc3";
  const std::string db = "fast_115dc3";
  ASSERT_EQ(sh("git worktree add -q ../app-fast -b fast", root_).code, 0);
  // The whole project is started and then only the worker is stopped. This gives one running and
  // one exited container to compare against after --fast.
  auto up = sh("docker compose -p app --project-directory . -f compose.yml -f " + home_ +
                   "/projects/app/compose.qv.yml --env-file " + home_ +
                   "/projects/app/env up -d && docker compose -p app stop worker",
               root_);
  ASSERT_EQ(up.code, 0) << describe(up);
  std::string connected = "0";
  // The poll waits up to 60 seconds for the webapp's session on "app". Only an open session makes
  // the source database count as in use.
  for (int i = 0; i < 60 && connected == "0"; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    connected = exec(
        "qv", "SELECT count(*) FROM pg_stat_activity WHERE datname = 'app' AND usename = 'app'");
  }
  ASSERT_NE(connected, "0") << "the app never connected";
  auto containers = [](const std::string& status) {
    return runProgram({"docker", "ps", "-aq", "--no-trunc", "--filter",
                       "label=com.docker.compose.project=app", "--filter", "status=" + status})
        .out;
  };
  const std::string running = containers("running");
  const std::string exited = containers("exited");
  ASSERT_EQ(lines(running).size(), 1u) << running;
  ASSERT_EQ(lines(exited).size(), 1u) << exited;
  const std::string items = exec("app", "SELECT string_agg(v, ',' ORDER BY v) FROM items");

  // Without --fast, qv falls back to dump and restore and never stops the project, and the same
  // containers keep running.
  auto slow = qv({"project", "fork", "create", "fast"}, dir);
  ASSERT_EQ(slow.code, 0) << describe(slow);
  EXPECT_NE(slow.err.find("Copied database \"app\" by dump and restore: the source database is "
                          "in use.\n"),
            std::string::npos)
      << slow.err;
  EXPECT_EQ(slow.err.find("Stopped project"), std::string::npos) << slow.err;
  EXPECT_EQ(containers("running"), running);
  ASSERT_EQ(qv({"project", "fork", "rm", id, "--yes"}, dir).code, 0);

  // create runs first and sync second, on the fork it just made, both with --fast from the fork's
  // worktree.
  for (const auto& args :
       {std::vector<std::string>{"project", "fork", "create", "fast", "--fast"},
        std::vector<std::string>{"project", "fork", "sync", "--yes", "--fast"}}) {
    SCOPED_TRACE(args[2]);
    auto fast = qv(args, dir);
    ASSERT_EQ(fast.code, 0) << describe(fast);
    EXPECT_EQ(fast.out, "Created fork \"" + id + "\": https://" + id + ".qv.test\n");
    // Sync's own stop of the fork may speak first.
    const std::string notes =
        "Stopped project \"app\" for the copy: app-webapp-1.\n"
        "Copied database \"app\" by file copy.\n"
        "Started project \"app\" again: app-webapp-1.\n";
    // This is a suffix check, because notes from sync stopping the fork may come before these
    // three lines.
    EXPECT_TRUE(fast.err.size() >= notes.size() &&
                fast.err.compare(fast.err.size() - notes.size(), notes.size(), notes) == 0)
        << fast.err;
    // The same container runs again; the stopped worker was left alone.
    EXPECT_EQ(containers("running"), running);
    EXPECT_EQ(containers("exited"), exited);
    EXPECT_EQ(exec(db, "SELECT string_agg(v, ',' ORDER BY v) FROM items"), items);
    EXPECT_EQ(exec(db,
                   "SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                   "WHERE n.nspname = 'public' AND pg_get_userbyid(c.relowner) <> '" +
                       db + "'"),
              "0");
  }

  ASSERT_EQ(qv({"project", "fork", "rm", id, "--yes"}, dir).code, 0);
  runProgram({"docker", "compose", "-p", "app", "down", "-t", "1"}, kStack.neutral());
}

// Each test gets a fresh fork "snap" with one row of its own, and TearDown removes it. The source
// server is created once and reused.
class Snapshot : public Fork {
 protected:
  void SetUp() override {
    Fork::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    makeProject();
    if (HasFatalFailure()) return;
    // The fork is the target: stopping it needs nothing but its own records.
    auto created = qv({"project", "fork", "create", "snap"}, worktree_);
    ASSERT_EQ(created.code, 0) << describe(created);
    forkID_ = created.out.substr(14, created.out.find('"', 14) - 14);
    forkDB_ = forkID_;
    // Fork database names replace every '-' of the id with '_'.
    for (auto& c : forkDB_) {
      if (c == '-') c = '_';
    }
    // This row exists only in the fork. It shows whether a failed snapshot left the fork's former
    // data in place.
    exec(forkDB_, "INSERT INTO items VALUES ('fork-only')");
    startSource();
  }
  void TearDown() override {
    if (!forkID_.empty()) qv({"project", "fork", "rm", forkID_, "--yes"}, root_);
  }
  // A separate PostgreSQL on the stack's network with its own password.
  void startSource() {
    if (runProgram({"docker", "inspect", kSourceContainer}).code == 0) return;
    // The server joins the network "qv", so the tools that qv runs in the db container reach it by
    // container name, which url() uses as host.
    auto run = runProgram({"docker", "run", "-d", "--name", kSourceContainer, "--network", "qv",
                           "-e", "POSTGRES_PASSWORD=" + kSourcePassword, "qv-test/postgres:15"});
    ASSERT_EQ(run.code, 0) << describe(run);
    // This waits up to 60 seconds. If the server never answers, the first source() call below
    // fails its assertion.
    for (int i = 0; i < 60; ++i) {
      auto ready = runProgram(
          {"docker", "exec", kSourceContainer, "psql", "-U", "postgres", "-XAtqc", "SELECT 1"});
      if (ready.code == 0) break;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    // Three users, one with a NULL email, and two orders pointing at user 1.
    source(
        "CREATE TABLE users (id int PRIMARY KEY, email text); "
        "INSERT INTO users VALUES (1, 'ann@shop.example'), (2, 'ben@quorvane.dev'), "
        "(3, NULL); CREATE TABLE orders (id int, user_id int REFERENCES users(id)); "
        "INSERT INTO orders VALUES (1, 1), (2, 1);");
    // A big database whose dump and restore take long enough to be interrupted.
    source("CREATE DATABASE big");
    // 600000 rows, each with 256 characters of text (eight 32-character md5 digests).
    source(
        "CREATE TABLE pad (n int, t text); INSERT INTO pad SELECT g, repeat(md5(g::text), 8) "
        "FROM generate_series(1, 600000) g;",
        "big");
    // A database whose restore by a project role fails: event triggers need a superuser.
    source("CREATE DATABASE bad");
    source(
        "CREATE FUNCTION f() RETURNS event_trigger LANGUAGE plpgsql AS 'BEGIN END'; "
        "CREATE EVENT TRIGGER et ON ddl_command_start EXECUTE FUNCTION f();",
        "bad");
  }
  void source(const std::string& sql, const std::string& db = "postgres") {
    auto r = runProgram(
        {"docker", "exec", kSourceContainer, "psql", "-U", "postgres", "-d", db, "-XAtqc", sql});
    ASSERT_EQ(r.code, 0) << describe(r);
  }
  // Every snapshot URL connects as postgres without SSL. Only the password changes between cases.
  std::string url(const std::string& db, const std::string& password = kSourcePassword) {
    return "postgres://postgres:" + password + "@" + kSourceContainer + ":5432/" + db +
           "?sslmode=disable";
  }
  // The command lines of the execs the engine created in the db container since `since`.
  std::string execRecords(std::time_t since) {
    // --until one second past now makes docker events return instead of streaming. Per
    // exec_create, the Action text holds the exec's command line.
    auto events =
        runProgram({"docker", "events", "--since", std::to_string(since), "--until",
                    std::to_string(std::time(nullptr) + 1), "--filter", "container=" + container_,
                    "--filter", "event=exec_create", "--format", "{{.Action}}"});
    EXPECT_EQ(events.code, 0) << describe(events);
    return events.out;
  }

  std::string forkID_, forkDB_;
};

TEST_F(Snapshot, IntoAForkWithAnonymisation) {
  // This starts one second back so that execs created within the current second are still
  // included.
  const std::time_t since = std::time(nullptr) - 1;
  // The worktree selects the fork; the alias and a column given twice.
  auto r = qv({"--json", "db", "import", url("postgres"), "--yes", "--email-column", "users.email",
               "--email-column", "public.users.email"},
              worktree_);
  ASSERT_EQ(r.code, 0) << describe(r);
  auto doc = base::parse_json(r.out.substr(r.out.rfind("{\n")));
  ASSERT_EQ(doc.error, "") << r.out;
  // Run from the worktree, with no fork named, the import targets the worktree's fork database.
  EXPECT_EQ(doc.value["database"], forkDB_);
  EXPECT_EQ(doc.value["fork"], forkID_);
  EXPECT_EQ(doc.value["restored"], true);
  // "users.email" and "public.users.email" name the same column, so one entry is left.
  EXPECT_EQ(doc.value["email_columns"], base::Json::array({"users.email"}));
  // Exactly one value is counted. User 1 gets an @example.test address, user 2 keeps its own and
  // user 3's NULL is not counted.
  EXPECT_EQ(doc.value["anonymized_emails"], 1);
  EXPECT_EQ(exec(forkDB_, "SELECT count(*) FROM users"), "3");
  EXPECT_EQ(exec(forkDB_, "SELECT count(*) FROM orders"), "2");
  EXPECT_EQ(exec(forkDB_, "SELECT email FROM users WHERE id = 2"), "ben@quorvane.dev");
  EXPECT_EQ(exec(forkDB_, "SELECT email LIKE '%@example.test' FROM users WHERE id = 1"), "t");
  // The snapshot replaces the fork's whole database, so its former table items is gone.
  EXPECT_EQ(exec(forkDB_, "SELECT count(*) FROM pg_class WHERE relname = 'items'"), "0");
  EXPECT_EQ(r.err.find(kSourcePassword), std::string::npos);
  EXPECT_EQ(tmpFiles(), "");

  auto text = qv({"db", "snapshot", url("postgres"), "--yes"}, worktree_);
  ASSERT_EQ(text.code, 0) << describe(text);
  EXPECT_EQ(text.out, "Loaded source snapshot into database \"" + forkDB_ + "\".\n");
  // The engine recorded the dump's command, with the credential file in place of the password.
  const std::string records = execRecords(since);
  EXPECT_NE(records.find("passfile="), std::string::npos) << records.substr(0, 2000);
  EXPECT_EQ(records.find(kSourcePassword), std::string::npos);
}

TEST_F(Snapshot, FailuresKeepTheFormerData) {
  const std::string before = dump(forkDB_);
  const std::string objects = databasesAndRoles();
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string errStart, errEnd;
  };
  // A wrong password fails at the dump, before the fork is touched, so no restore note follows.
  // The other two fail after the fork was replaced, and the former data is rolled back.
  const Case cases[] = {
      {"source cannot be dumped",
       {url("postgres", "Wr0ng-pw")},
       "Error: snapshotting source database: database command exited with status 1: ",
       ""},
      {"dump cannot be restored",
       {url("bad")},
       "Error: restoring source snapshot: database command exited with status 1: ",
       " (the original database was restored)\n"},
      {"e-mail column fails its checks",
       {url("postgres"), "--email-column", "orders.user_id"},
       "Error: anonymizing email columns: email column public.orders.user_id is not a string "
       "column",
       " (the original database was restored)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"db", "snapshot"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("--yes");
    auto r = qv(args, worktree_);
    EXPECT_EQ(r.code, 1) << describe(r);
    // Before the error: the engine's notes from stopping the fork.
    EXPECT_NE(r.err.find(c.errStart), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.size() >= c.errEnd.size() &&
                r.err.compare(r.err.size() - c.errEnd.size(), c.errEnd.size(), c.errEnd) == 0)
        << r.err;
    EXPECT_EQ(r.err.find(kSourcePassword), std::string::npos);
    // Each failure must leave the same dump, no temporary files in the container and the same
    // databases and roles.
    EXPECT_EQ(dump(forkDB_), before);
    EXPECT_EQ(tmpFiles(), "");
    EXPECT_EQ(databasesAndRoles(), objects);
  }
}

TEST_F(Snapshot, AFailedRollbackSavesTheOnlySnapshotToTheHome) {
  // An event trigger that the administrator put into the fork's database: its snapshot, restored
  // as the fork's role, fails on it, and so does the rollback.
  exec(forkDB_,
       "CREATE FUNCTION f() RETURNS event_trigger LANGUAGE plpgsql AS 'BEGIN END'; "
       "CREATE EVENT TRIGGER et ON ddl_command_start EXECUTE FUNCTION f()");
  auto r = qv({"db", "snapshot", url("bad"), "--yes"}, worktree_);
  EXPECT_EQ(r.code, 1) << describe(r);
  EXPECT_NE(r.err.find("Error: restoring source snapshot: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("; restoring original database also failed: "), std::string::npos);
  const std::string note =
      "; the former database is saved at " + home_ + "/backups/" + forkDB_ + "-";
  auto at = r.err.find(note);
  ASSERT_NE(at, std::string::npos) << r.err;
  // What follows the note is the timestamp and ".dump", up to the next ';'.
  const std::string rest = r.err.substr(at + note.size());
  const std::string path = home_ + "/backups/" + forkDB_ + "-" + rest.substr(0, rest.find(';'));
  // yyyymmddThhmmssZ.dump
  EXPECT_EQ(path.size(), (home_ + "/backups/" + forkDB_ + "-").size() + 21) << path;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The saved file holds a database's data, so it is readable by its owner alone, inside a
  // directory open to its owner alone.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((home_ + "/backups").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // The database's name, its connection string and the saved file, each one shell word.
  const std::string restore =
      "; restore it with: docker exec -i " + container_.substr(0, 12) + " sh -ec '";
  EXPECT_NE(rest.find(restore), std::string::npos) << rest;
  // Each argument is single-quoted for the shell, with every inner quote written as '\''. The
  // dbname='...' connection string therefore appears doubly quoted.
  EXPECT_NE(
      rest.find("' sh '" + forkDB_ + "' 'dbname='\\''" + forkDB_ + "'\\''' < '" + path + "'\n"),
      std::string::npos)
      << rest;
  // Nothing stays in the container; the saved file holds the former data.
  EXPECT_EQ(tmpFiles(), "");
  // The saved file is fed on standard input to pg_restore --list. This proves it is a readable
  // archive that still holds the fork's items data.
  RunOptions o = kStack.neutral();
  o.input = testing::readFile(path);
  auto list = runProgram({"docker", "exec", "-i", container_, "pg_restore", "--list"}, o);
  ASSERT_EQ(list.code, 0) << describe(list);
  EXPECT_NE(list.out.find("TABLE DATA public items"), std::string::npos) << list.out;
}

TEST_F(Snapshot, InterruptsEndTheToolsAndKeepTheFormerData) {
  const std::string before = dump(forkDB_);
  const std::string objects = databasesAndRoles();
  struct Case {
    std::string name, tool, errEnd;
  };
  // These strings are searched in the process list. For the restore, qv's own flags appear, and
  // the former data is restored after the interrupt.
  const Case cases[] = {
      {"during the source dump", "pg_dump", ""},
      {"during the restore", "pg_restore --exit-on-error --no-owner",
       " (the original database was restored)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions o = opts_;
    o.dir = worktree_;
    testing::RunningQv run({"db", "snapshot", url("big"), "--yes"}, o);
    ASSERT_TRUE(run.started());
    run.closeInput();
    bool seen = false;
    // The poll runs for up to 60 seconds (600 times 100 ms) until the tool runs with a /tmp/qv-op.
    // file. Every look also checks that no command line shows the source password.
    for (int i = 0; i < 600 && !seen; ++i) {
      std::string ps = processes();
      EXPECT_EQ(ps.find(kSourcePassword), std::string::npos);
      seen = ps.find(c.tool) != std::string::npos && ps.find("/tmp/qv-op.") != std::string::npos;
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(seen) << "the tool never ran: " << run.err();
    // The short wait lets the tool get into its work before SIGINT reaches qv.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    run.signal(SIGINT);
    auto done = run.finish(std::chrono::minutes(5));
    EXPECT_EQ(done.code, 1);
    std::string err = done.err;
    EXPECT_EQ(err.find(kSourcePassword), std::string::npos) << err;
    EXPECT_TRUE(err.size() >= c.errEnd.size() &&
                err.compare(err.size() - c.errEnd.size(), c.errEnd.size(), c.errEnd) == 0)
        << err;
    // The tool was ended, not left to write on.
    std::string ps = processes();
    EXPECT_EQ(ps.find("/tmp/qv-op."), std::string::npos) << ps;
    EXPECT_EQ(dump(forkDB_), before);
    EXPECT_EQ(tmpFiles(), "");
    EXPECT_EQ(databasesAndRoles(), objects);
  }
}

// Last of all: it replaces the project's own data, which the fixtures above copy.
TEST_F(Snapshot, IntoTheProjectWhichIsStoppedFirst) {
  // The project is started first, so the snapshot has to stop it before replacing its database.
  auto up = sh("docker compose -p app --project-directory . -f compose.yml -f " + home_ +
                   "/projects/app/compose.qv.yml --env-file " + home_ + "/projects/app/env up -d",
               root_);
  ASSERT_EQ(up.code, 0) << describe(up);
  // Run from the main checkout, the snapshot targets the project's own database "app".
  auto r = qv({"db", "snapshot", url("postgres"), "--yes", "--email-column", "users.email"}, root_);
  ASSERT_EQ(r.code, 0) << describe(r);
  EXPECT_EQ(r.out,
            "Loaded source snapshot into database \"app\".\nAnonymized 1 email value(s) across 1 "
            "column(s).\n");
  EXPECT_NE(r.err.find("Project 'app' is down.\n"), std::string::npos) << r.err;
  // The project stays down after the snapshot; nothing starts it again.
  auto left =
      runProgram({"docker", "ps", "-q", "--filter", "label=com.docker.compose.project=app"});
  EXPECT_EQ(left.out, "");
  EXPECT_EQ(exec("app", "SELECT count(*) FROM users"), "3");
  EXPECT_EQ(exec("app", "SELECT count(*) FROM orders"), "2");
  // The source's contents replace the project's data, so the seeded table items is gone.
  EXPECT_EQ(exec("app", "SELECT count(*) FROM pg_class WHERE relname = 'items'"), "0");
  EXPECT_EQ(r.err.find(kSourcePassword), std::string::npos);
  EXPECT_EQ(tmpFiles(), "");
}

}  // namespace
}  // namespace qv
