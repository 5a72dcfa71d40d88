// A project moved between a main clone and a real git worktree, as a user does it: the old
// checkout-local layout warned about and migrated (dry run, refusal of a differing file, forced
// replacement with removal), then qv project switch moving the running containers from one
// checkout to the other on the private engine, with the state's active path following.
#include "base/json.hpp"
#include "tests/support/run_qv.hpp"
#include "tests/support/stack.hpp"
#include "tests/support/text.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace qv::testing {
namespace {

// Names the Compose project, the central config directory under QV_HOME/projects and the key in
// state.json, so removeEverything, containers() and activePath() all address the same project.
const char* const kProject = "qvswitchapp";

// The closing summary of a switch follows the Compose progress on stderr, so only the last line is
// compared; text with no lines gives an empty string.
std::string lastLine(const std::string& text) {
  auto ls = lines(text);
  return ls.empty() ? "" : ls.back();
}

// Any stat failure, including a permission error, counts as absent; directories count as present,
// which the check on central_ relies on.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

class ProjectSwitch : public ::testing::Test {
 protected:
  // Skips through QV_PEER_MISSING when the engine, the two test images or git are unavailable,
  // then starts a fresh shared stack and builds the main clone with committed project files and
  // uncommitted generated ones.
  void SetUp() override {
    if (auto problem = stackEngineProblem()) QV_PEER_MISSING(*problem);
    if (auto problem = missingImages({"qv-test/postgres:15", "qv-test/standin-mail:local"})) {
      QV_PEER_MISSING(*problem);
    }
    if (runProgram({"git", "--version"}).code != 0) QV_PEER_MISSING("git is not installed");

    // Normalised so that main_ and worktree_ match exactly the paths qv prints and the working_dir
    // label Compose stores, without a trailing "/." or doubled separators.
    const std::string base = std::filesystem::path(dir_.path()).lexically_normal().string();
    main_ = base + "/shop";
    worktree_ = base + "/shop-feature";
    qvHome_ = base + "/qv";
    central_ = qvHome_ + "/projects/" + kProject;
    // Points HOME, QV_HOME and CAROOT into the temporary directory; GIT_CONFIG_NOSYSTEM makes git
    // ignore the system-wide configuration, so the commits below depend only on their -c options.
    opts_.env = {{"HOME", base + "/home"},
                 {"QV_HOME", qvHome_},
                 {"CAROOT", base + "/caroot"},
                 {"TRUST_STORES", "nss"},
                 {"GIT_CONFIG_NOSYSTEM", "1"}};
    // Unset so that values in the caller's environment cannot move config, certificates or data
    // out of the temporary tree.
    opts_.unset = {"XDG_CONFIG_HOME", "QV_CERTS_DIR", "QV_DATA_DIR"};

    // Clears anything an earlier run left behind; cleanup_ is set only here, so TearDown removes
    // nothing if SetUp returned before this point.
    removeEverything();
    cleanup_ = true;
    auto install = qv({"install"}, base);
    ASSERT_EQ(install.code, 0) << describe(install);
    useTestImages(qvHome_);
    auto up = qv({"up"}, base);
    ASSERT_EQ(up.code, 0) << describe(up);

    // The main clone: committed project files, and the old generated files beside them,
    // ignored by git as they always were.
    writeFile(main_ + "/qv.yml", std::string("project: ") + kProject +
                                     "\nresources:\n  postgres: false\n  s3: false\n");
    // STANDIN_SERVICE is interpolated from APP_URL, which only the env file defines; the docker
    // inspect after the switch checks that this value reached the worktree's container.
    writeFile(main_ + "/compose.yml",
              "services:\n"
              "  web:\n"
              "    image: qv-test/standin-mail:local\n"
              "    environment:\n"
              "      STANDIN_SERVICE: ${APP_URL}\n");
    // Lists the generated files so that `git add .` commits only qv.yml, compose.yml and
    // .gitignore, which is why a worktree later lacks them.
    writeFile(main_ + "/.gitignore", "compose.qv.yml\n.env.qv\n");
    // Each step must exit 0; the identity is passed with -c because the fresh HOME has no git user
    // configuration.
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"git", "init", "-q", "-b", "main"},
             {"git", "add", "."},
             {"git", "-c", "user.name=qv", "-c", "user.email=qv@example.test", "commit", "-q", "-m",
              "app"}}) {
      auto r = run(argv, main_);
      ASSERT_EQ(r.code, 0) << describe(r);
    }
    // Written after the commit, so these two files exist only in the main clone's working tree;
    // they form the old layout that the first `project up` warns about.
    writeFile(main_ + "/.env.qv", std::string("APP_URL=https://") + kProject + ".qv.test\n");
    writeFile(
        main_ + "/compose.qv.yml",
        "services:\n  web:\n    networks:\n      - qv\nnetworks:\n  qv:\n    external: true\n");
  }

  void TearDown() override {
    if (cleanup_) removeEverything();
  }

  // Runs from neutral_, an empty directory, so no qv.yml there can steer which project the cleanup
  // commands act on.
  void removeEverything() {
    removeProject(kProject, neutral_.path());
    removeStack(neutral_.path());
  }

  // Copies opts_ so every call gets the isolated environment, with only the working directory
  // changed per call.
  RunResult qv(const std::vector<std::string>& args, const std::string& dir) const {
    RunOptions o = opts_;
    o.dir = dir;
    return runQv(args, o);
  }
  RunResult run(const std::vector<std::string>& argv, const std::string& dir) const {
    RunOptions o = opts_;
    o.dir = dir;
    return runProgram(argv, o);
  }

  // The project's containers, each as "<name> <id> <working directory label>".
  std::vector<std::string> containers() {
    // -a also lists stopped containers; the last field is the working_dir label, which tells which
    // checkout started a container.
    auto r =
        runProgram({"docker", "ps", "-a", "--filter",
                    std::string("label=com.docker.compose.project=") + kProject, "--format",
                    "{{.Names}} {{.ID}} {{.Label \"com.docker.compose.project.working_dir\"}}"});
    EXPECT_EQ(r.code, 0) << describe(r);
    return lines(r.out);
  }
  // The text with $NAME, $MAIN, $WT and $CENTRAL replaced.
  std::string expand(std::string text) const {
    // Each placeholder is replaced at every occurrence before the next is searched, e.g.
    // "$CENTRAL/env" becomes qvHome_ + "/projects/qvswitchapp/env"; the search restarts at the
    // front, so no value may contain its own placeholder.
    const std::pair<std::string, std::string> words[] = {
        {"$NAME", kProject}, {"$MAIN", main_}, {"$WT", worktree_}, {"$CENTRAL", central_}};
    for (const auto& [word, value] : words) {
      for (size_t at; (at = text.find(word)) != std::string::npos;)
        text.replace(at, word.size(), value);
    }
    return text;
  }
  std::string activePath() {
    // A parse error is reported but does not stop the test; the function returns "" when the
    // project has no record or the record has no active_path.
    auto state = base::parse_json(readFile(qvHome_ + "/state.json"));
    EXPECT_EQ(state.error, "");
    auto& projects = state.value["projects"];
    if (!projects.contains(kProject)) return "";
    return projects[kProject].value("active_path", "");
  }

  // dir_ holds both checkouts and QV_HOME; neutral_ stays empty and serves only as the working
  // directory for cleanup.
  TempDir dir_, neutral_;
  RunOptions opts_;
  std::string main_, worktree_, qvHome_, central_;
  bool cleanup_ = false;
};

TEST_F(ProjectSwitch, LegacyLayoutMigratedThenSwitchedToAWorktree) {
  const std::string name = kProject;
  const std::string warning =
      "This project uses the old checkout-local Quorvane layout. Run 'qv project migrate --path " +
      main_ + "' to move generated config into ~/.config/qv/projects/" + name + "/.";

  // The old layout runs, with the warning.
  auto up = qv({"project", "up"}, main_);
  ASSERT_EQ(up.code, 0) << describe(up);
  // The warning must be the very first line on stderr, ahead of any Compose progress.
  EXPECT_EQ(lines(up.err).front(), warning) << up.err;
  auto started = containers();
  ASSERT_EQ(started.size(), 1u);
  // The text after the last space is the working_dir label; it equals main_ because the clone
  // started the container.
  EXPECT_EQ(started[0].substr(started[0].rfind(' ') + 1), main_);

  // A dry run with removal tells everything and changes nothing.
  auto dry = qv({"project", "migrate", "--dry-run", "--remove-local"}, main_);
  ASSERT_EQ(dry.code, 0) << describe(dry);
  // The dry run announces both copies, the state record and both removals; the two checks after it
  // confirm that no central directory and no active path were created.
  EXPECT_EQ(dry.out, expand(R"(would copy $MAIN/.env.qv to $CENTRAL/env
would copy $MAIN/compose.qv.yml to $CENTRAL/compose.qv.yml
would record project "$NAME" active path as $MAIN
would remove $MAIN/.env.qv
would remove $MAIN/compose.qv.yml
Dry run complete for project '$NAME'.
)"));
  EXPECT_FALSE(exists(central_));
  EXPECT_EQ(activePath(), "");

  // sync copies and keeps the local files; the warning is gone.
  auto sync = qv({"project", "sync"}, main_);
  // Unlike migrate, sync keeps the checkout's files and records no active path, yet its central
  // copies are enough to silence the warning checked through `logs --tail 0`.
  ASSERT_EQ(sync.code, 0) << describe(sync);
  EXPECT_EQ(sync.out, expand(R"(copied $MAIN/.env.qv to $CENTRAL/env
copied $MAIN/compose.qv.yml to $CENTRAL/compose.qv.yml
Project '$NAME' is synced for $MAIN.
)"));
  EXPECT_TRUE(exists(main_ + "/.env.qv"));
  EXPECT_EQ(activePath(), "");
  auto logs = qv({"project", "logs", "--tail", "0"}, main_);
  EXPECT_EQ(logs.code, 0) << describe(logs);
  EXPECT_EQ(logs.err.find("old checkout-local"), std::string::npos) << logs.err;

  // Someone edits the checkout's copy: removal is refused until --force replaces the central one.
  writeFile(main_ + "/.env.qv",
            readFile(main_ + "/.env.qv") + "SMTP_FROM=hello@" + name + ".qv.test\n");
  auto refused = qv({"project", "migrate", "--remove-local"}, main_);
  // With --remove-local and a differing env file, migrate exits 1 and stderr holds the message
  // twice, first with the "Error: " prefix; both local files stay.
  EXPECT_EQ(refused.code, 1) << describe(refused);
  const std::string differs = central_ + "/env already exists and differs from " + main_ +
                              "/.env.qv — use --force to replace it";
  EXPECT_EQ(refused.err, "Error: " + differs + "\n" + differs + "\n");
  EXPECT_TRUE(exists(main_ + "/.env.qv"));
  EXPECT_TRUE(exists(main_ + "/compose.qv.yml"));

  // Read before the forced migrate so the test can check that the central env file became the
  // edited checkout copy.
  const std::string edited = readFile(main_ + "/.env.qv");
  auto forced = qv({"project", "migrate", "--force", "--remove-local"}, main_);
  ASSERT_EQ(forced.code, 0) << describe(forced);
  // Only env is replaced; compose.qv.yml matched the central copy already, so it is reported as up
  // to date and both local files are then removed.
  EXPECT_EQ(forced.out, expand(R"(replaced $CENTRAL/env from $MAIN/.env.qv
compose.qv.yml already up to date at $CENTRAL/compose.qv.yml
recorded project "$NAME" active path as $MAIN
removed $MAIN/.env.qv
removed $MAIN/compose.qv.yml
Project '$NAME' migrated to $CENTRAL.
)"));
  EXPECT_EQ(readFile(central_ + "/env"), edited);
  EXPECT_FALSE(exists(main_ + "/.env.qv"));
  EXPECT_EQ(activePath(), main_);

  // A real worktree of the clone: only the committed files are there.
  auto add = run({"git", "worktree", "add", "-q", "-b", "feature", worktree_}, main_);
  ASSERT_EQ(add.code, 0) << describe(add);
  ASSERT_FALSE(exists(worktree_ + "/.env.qv"));
  // The clone runs a service that the worktree does not have (a change not committed yet).
  writeFile(main_ + "/compose.yml", readFile(main_ + "/compose.yml") +
                                        "  extra:\n"
                                        "    image: qv-test/standin-mail:local\n"
                                        "    environment:\n"
                                        "      STANDIN_SERVICE: extra\n");
  // The clone now runs web and extra, two containers; the later check on extra shows that switch
  // removes services the target checkout does not define.
  auto both = qv({"project", "up"}, main_);
  ASSERT_EQ(both.code, 0) << describe(both);
  ASSERT_EQ(containers().size(), 2u);
  std::string before;
  for (const auto& c : containers()) {
    // rfind(prefix, 0) == 0 is a starts-with test; the trailing space keeps the name from matching
    // a longer one.
    if (c.rfind(name + "-web-1 ", 0) == 0) before = c;
  }

  // The trailing slash checks that qv normalises the path; the summary must name worktree_ without
  // it.
  auto sw = qv({"project", "switch"}, worktree_ + "/");
  ASSERT_EQ(sw.code, 0) << describe(sw);
  EXPECT_EQ(sw.out, "");
  EXPECT_EQ(lastLine(sw.err),
            "Switched project '" + name + "' from " + main_ + " to " + worktree_ + ".")
      << sw.err;
  EXPECT_NE(sw.err.find(" Container " + name + "-web-1 Removed \n"), std::string::npos) << sw.err;
  EXPECT_NE(sw.err.find(" Container " + name + "-web-1 Started \n"), std::string::npos) << sw.err;
  // Every container of the project goes, the old checkout's own service too.
  EXPECT_NE(sw.err.find(" Container " + name + "-extra-1 Removed \n"), std::string::npos) << sw.err;
  auto after = containers();
  ASSERT_EQ(after.size(), 1u);
  // The whole line differs because the container ID changed, showing a recreated container rather
  // than the old one relabelled.
  EXPECT_NE(after[0], before) << "a new container";
  EXPECT_EQ(after[0].substr(after[0].rfind(' ') + 1), worktree_);
  EXPECT_EQ(activePath(), worktree_);
  // The format prints each environment variable on its own line, then one "network=<name>" line
  // per attached network.
  auto inspect = runProgram({"docker", "inspect", "--format",
                             "{{range .Config.Env}}{{println .}}{{end}}{{range $k, $v := "
                             ".NetworkSettings.Networks}}network={{$k}}\n{{end}}",
                             name + "-web-1"});
  ASSERT_EQ(inspect.code, 0) << describe(inspect);
  EXPECT_NE(inspect.out.find("\nnetwork=qv\n"), std::string::npos) << inspect.out;
  EXPECT_NE(inspect.out.find("STANDIN_SERVICE=https://" + name + ".qv.test\n"), std::string::npos)
      << "the central env file reaches the worktree's stack\n"
      << inspect.out;

  // Again from the same checkout.
  auto again = qv({"project", "switch"}, worktree_);
  ASSERT_EQ(again.code, 0) << describe(again);
  EXPECT_EQ(lastLine(again.err), "Project '" + name + "' is running from " + worktree_ + ".");

  // Back to the clone with --json: progress events, then the document; nothing on stderr.
  auto back = qv({"project", "switch", "--json"}, main_);
  ASSERT_EQ(back.code, 0) << describe(back);
  EXPECT_EQ(back.err, "");
  // at is the newline just before the pretty-printed document; everything up to and including it
  // is one JSON event per line, and the rest is the document.
  auto at = back.out.find("\n{\n");
  ASSERT_NE(at, std::string::npos) << back.out;
  for (const auto& l : lines(back.out.substr(0, at + 1))) {
    auto event = base::parse_json(l);
    EXPECT_EQ(event.error, "") << l;
    EXPECT_TRUE(event.value.contains("id")) << l;
  }
  // compose_files holds the checkout's compose.yml and the central override, with no
  // checkout-local override.
  const std::string want = expand(R"({
    "project": "$NAME",
    "path": "$MAIN",
    "previous_path": "$WT",
    "config_dir": "$CENTRAL",
    "env_file": "$CENTRAL/env",
    "compose_files": [
        "$MAIN/compose.yml",
        "$CENTRAL/compose.qv.yml"
    ],
    "operations": [
        "project \"$NAME\" is synced",
        "recorded project \"$NAME\" active path as $MAIN"
    ]
}
)");
  EXPECT_EQ(back.out.substr(at + 1), want);
  EXPECT_EQ(activePath(), main_);
  after = containers();
  // Back in the clone both web and extra run again, since its uncommitted compose.yml defines
  // both.
  ASSERT_EQ(after.size(), 2u);
  for (const auto& c : after) EXPECT_EQ(c.substr(c.rfind(' ') + 1), main_);

  // With the shared stack down the switch stops after syncing and before stopping anything.
  auto down = qv({"down"}, main_);
  ASSERT_EQ(down.code, 0) << describe(down);
  const auto running = containers();
  // After `qv down`, switch must exit 1 and leave the containers and the recorded active path
  // exactly as they were.
  auto stopped = qv({"project", "switch"}, worktree_);
  EXPECT_EQ(stopped.code, 1) << describe(stopped);
  const std::string notRunning = "the qv stack is not running — run 'qv up' first";
  EXPECT_EQ(stopped.err, "Error: " + notRunning + "\n" + notRunning + "\n");
  EXPECT_EQ(containers(), running);
  EXPECT_EQ(activePath(), main_);
}

}  // namespace
}  // namespace qv::testing
