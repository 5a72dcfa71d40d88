// The listing commands (db ls, bucket ls, project ls, fork ls) and the fork commands' choice of
// fork without an id, run as a user would, on a home whose state.json the test writes. No engine
// and no server answer here: what is shown comes from the state file alone.
#include "base/files.hpp"
#include "base/json.hpp"
#include "project/generate.hpp"
#include "state/state.hpp"
#include "tests/support/pty.hpp"
#include "tests/support/run_qv.hpp"
#include "tests/support/text.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace qv::testing {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh temporary home holding a qv directory with a compose.yml, and an
// environment whose engine socket and server ports the test never serves, so whatever a command
// shows can only come from the state.json the test writes.
class Inventory : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_.path() + "/qv");
    writeFile(home_.path() + "/qv/compose.yml", "services: {}\n");
    opts_.env["QV_HOME"] = home_.path() + "/qv";
    opts_.env["HOME"] = home_.path();
    // The socket file is never created, so any engine call fails at once instead of reaching an
    // engine running on the machine.
    opts_.env["DOCKER_HOST"] = "unix://" + home_.path() + "/no-engine.sock";
    // Port 1 on loopback for both servers: a command that asks Postgres or MinIO (such as db ls
    // --check) fails rather than finding a real server.
    opts_.env["QV_POSTGRES_ADDR"] = "127.0.0.1:1";
    opts_.env["QV_MINIO_ADDR"] = "127.0.0.1:1";
    // The home directory itself holds no qv.yml, so a fork command run there without an id has no
    // worktree to take its fork from.
    opts_.dir = home_.path();
  }
  // An empty dir keeps the home as the working directory; input becomes standard input, so with no
  // input the command does not see a terminal there.
  RunResult qv(const std::vector<std::string>& args, const std::string& dir = "",
               const std::string& input = "") {
    RunOptions o = opts_;
    if (!dir.empty()) o.dir = dir;
    o.input = input;
    return runQv(args, o);
  }
  // Replaces the whole state file, written through state::Encode so it is in the form qv reads
  // back.
  void writeState(const state::State& st) {
    writeFile(home_.path() + "/qv/state.json", state::Encode(st));
  }
  // A checkout of project "app" (its qv.yml) at home/<name>.
  std::string checkout(const std::string& name) {
    std::string dir = home_.path() + "/" + name;
    fs::create_directories(dir);
    // Every checkout declares project "app", the project the forks built by fork() belong to.
    writeFile(dir + "/qv.yml", project::initQVYAML("app", "test", true, false, {}));
    return dir;
  }
  state::Fork fork(const std::string& id, const std::string& path) {
    // The fork's id also fills the fourth field and names its directory under qv/projects and its
    // host under .qv.test; the last two fields stay empty.
    return {id, "app", path, id, home_.path() + "/qv/projects/" + id, id + ".qv.test", {}, {}};
  }
  TempDir home_;
  RunOptions opts_;
};

TEST_F(Inventory, ListsComeFromTheStateFileWithoutSecrets) {
  // The fraction in the timestamp checks that listings print whole seconds: 03:04:05.123Z is
  // expected as 03:04:05Z.
  auto t = base::parse_rfc3339("2025-01-02T03:04:05.123Z");
  ASSERT_TRUE(t);
  const std::string main = checkout("app"), feature = checkout("app-feature");
  state::State st;
  // The third field holds a value containing "secret"; the loop below checks that no listing
  // prints it.
  st.databases["app"] = {"app", "app", "db-secret-1", *t};
  st.databases["feat_a_111111"] = {"feat_a_111111", "feat_a_111111", "db-secret-2", *t};
  st.buckets["media"] = {"media", "media", "bucket-secret", *t};
  st.projects["app"] = {"app", main, home_.path() + "/qv/projects/app", *t};
  st.forks["feat-a-111111"] = fork("feat-a-111111", feature);
  // This path is never created, so project ls must mark this fork's worktree gone, while
  // feat-a-111111, whose checkout exists, is not.
  st.forks["gone-222222"] = fork("gone-222222", home_.path() + "/deleted");
  writeState(st);

  auto db = qv({"db", "ls"});
  EXPECT_EQ(db.code, 0) << describe(db);
  EXPECT_EQ(db.out,
            "app\tapp\t2025-01-02T03:04:05Z\n"
            "feat_a_111111\tfeat_a_111111\t2025-01-02T03:04:05Z\n");
  auto bucket = qv({"bucket", "ls", "--json"});
  EXPECT_EQ(bucket.code, 0) << describe(bucket);
  EXPECT_EQ(bucket.out,
            "[\n    {\n        \"name\": \"media\",\n        \"access_key\": \"media\",\n"
            "        \"created_at\": \"2025-01-02T03:04:05Z\"\n    }\n]\n");
  // Both output forms of both listings are checked, since either could leak the stored secrets.
  for (const auto& r : {db, bucket, qv({"db", "ls", "--json"}), qv({"bucket", "ls"})}) {
    EXPECT_EQ(r.out.find("secret"), std::string::npos) << r.out;
  }

  // The engine cannot be reached: running is unknown, and a note says why.
  auto projects = qv({"project", "ls"});
  EXPECT_EQ(projects.code, 0) << describe(projects);
  // Forks are indented under their project, columns are tab-separated, and the running column says
  // unknown because the engine cannot be asked; only the missing worktree gets a fourth column.
  EXPECT_EQ(projects.out, "app\t" + main + "\tunknown\n" + "  fork feat-a-111111\t" + feature +
                              "\tunknown\n" + "  fork gone-222222\t" + home_.path() +
                              "/deleted\tunknown\tworktree gone\n");
  EXPECT_NE(projects.err.find("note: running state unknown: "), std::string::npos) << projects.err;
  auto json = qv({"project", "ls", "--json"});
  ASSERT_EQ(json.code, 0) << describe(json);
  auto doc = base::parse_json(json.out);
  ASSERT_EQ(doc.error, "") << json.out;
  ASSERT_EQ(doc.value.size(), 1u);
  EXPECT_EQ(doc.value[0]["checkout"], main);
  // In JSON an unknown running state is null, not false.
  EXPECT_TRUE(doc.value[0]["running"].is_null());
  ASSERT_EQ(doc.value[0]["forks"].size(), 2u);
  EXPECT_EQ(doc.value[0]["forks"][0]["worktree_gone"], false);
  EXPECT_EQ(doc.value[0]["forks"][1]["id"], "gone-222222");
  EXPECT_EQ(doc.value[0]["forks"][1]["worktree_gone"], true);

  // --check asks the server; with none there, the command says which check failed.
  auto check = qv({"db", "ls", "--check"});
  // Only --check contacts the server; with nothing on port 1 it exits 1 with nothing on standard
  // output.
  EXPECT_EQ(check.code, 1);
  EXPECT_NE(check.err.find("Error: checking databases: "), std::string::npos) << check.err;
  EXPECT_EQ(check.out, "");
}

// Empty lists print nothing to a script and say so to a person; JSON is always an array.
TEST_F(Inventory, EmptyLists) {
  // Each listing with the line a person at a terminal sees when it is empty.
  const std::vector<std::pair<std::vector<std::string>, std::string>> lists = {
      {{"project", "fork", "ls"}, "No forks."},
      {{"db", "ls"}, "No databases."},
      {{"bucket", "ls"}, "No buckets."},
      {{"project", "ls"}, "No projects."},
  };
  for (const auto& [args, said] : lists) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    auto piped = qv(args);
    EXPECT_EQ(piped.code, 0) << describe(piped);
    // Through a pipe an empty list prints nothing at all, and --json prints an empty array.
    EXPECT_EQ(piped.out, "");
    auto args_json = args;
    args_json.push_back("--json");
    EXPECT_EQ(qv(args_json).out, "[]\n");

    // PtyProgram runs the binary under a pseudo-terminal, so the argument list must start with the
    // binary's path.
    auto argv = args;
    argv.insert(argv.begin(), qvBinary());
    PtyProgram tty(argv, opts_);
    ASSERT_TRUE(tty.started());
    auto r = tty.finish();
    EXPECT_EQ(r.code, 0);
    // The pseudo-terminal turns each newline into a carriage return and newline, hence "\r\n".
    EXPECT_EQ(r.out, said + "\r\n");
  }
}

TEST_F(Inventory, ForkCommandsWithoutAnIdTakeTheForkOfTheWorktree) {
  // main has no fork recorded, feature has one, and twice has two, which makes the choice
  // ambiguous.
  const std::string main = checkout("app"), feature = checkout("app-feature"),
                    twice = checkout("app-twice");
  // The subdirectory lets the last loop check that a directory below a worktree also finds its
  // fork.
  fs::create_directories(feature + "/sub/dir");
  state::State st;
  st.forks["feat-a-111111"] = fork("feat-a-111111", feature);
  st.forks["twice-a-222222"] = fork("twice-a-222222", twice);
  st.forks["twice-b-333333"] = fork("twice-b-333333", twice);
  writeState(st);

  struct Case {
    std::vector<std::string> args;
    std::string dir;
    std::string message;
  };
  // --path is taken over the working directory: the second case runs in feature, yet the message
  // names main.
  const std::vector<Case> cases = {
      {{"project", "fork", "up"},
       main,
       "no fork is recorded for " + main + " — give a fork id ('qv project fork ls' lists them)"},
      {{"project", "fork", "down", "--path", main},
       feature,
       "no fork is recorded for " + main + " — give a fork id ('qv project fork ls' lists them)"},
      {{"project", "fork", "rm", "-y"},
       twice,
       "several forks are recorded for " + twice +
           ": twice-a-222222, twice-b-333333 — give one of their ids"},
      {{"project", "fork", "up", "feat-a-111111", "--path", feature},
       main,
       "give a fork id or --path, not both"},
      {{"project", "fork", "down"}, home_.path(), "no fork id given: "},
      // Refusals that need no fork come first, as with an id.
      {{"project", "fork", "sync"},
       feature,
       "fork sync replaces all data in the fork database — rerun with --yes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[2] + " in " + c.dir);
    auto r = qv(c.args, c.dir);
    EXPECT_EQ(r.code, 1);
    // rfind at position 0 is a starts-with test, so messages such as "no fork id given: " may
    // continue with more text.
    EXPECT_EQ(r.err.rfind("Error: " + c.message, 0), 0u) << r.err;
  }

  // In the worktree (or below it) the command goes on with that worktree's fork: the stop
  // reaches the engine, which is not there, and never reports a missing fork.
  for (const auto& dir : {feature, feature + "/sub/dir"}) {
    // --yes gets past the confirmation, so the command proceeds as far as stopping the fork.
    auto r = qv({"project", "fork", "rm", "--yes"}, dir);
    EXPECT_EQ(r.code, 1);
    // An error about stopping shows the fork was found and the unreachable engine was the first
    // thing to fail.
    EXPECT_EQ(r.err.rfind("Error: stopping fork before removal: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find("unknown fork"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("no fork"), std::string::npos) << r.err;
  }
}

TEST_F(Inventory, PruneListsFirstAndAsks) {
  const std::string feature = checkout("app-feature");
  state::State st;
  st.forks["feat-a-111111"] = fork("feat-a-111111", feature);
  writeState(st);
  // With only a fork whose worktree exists there is nothing to prune, so nothing is asked and the
  // exit code is 0.
  auto none = qv({"project", "fork", "prune"});
  EXPECT_EQ(none.code, 0) << describe(none);
  EXPECT_EQ(none.out, "No forks whose worktree is gone.\n");
  EXPECT_EQ(qv({"project", "fork", "prune", "--json"}).out, "[]\n");

  st.forks["gone-222222"] = fork("gone-222222", home_.path() + "/deleted");
  writeState(st);
  const std::string listed =
      "Forks whose worktree is gone:\n  gone-222222\t" + home_.path() + "/deleted\n";
  // Answering "no" still prints the list first, then "Aborted." on standard error, and exits 0.
  auto declined = qv({"project", "fork", "prune"}, "", "no\n");
  EXPECT_EQ(declined.code, 0) << describe(declined);
  EXPECT_EQ(declined.out, listed);
  EXPECT_NE(declined.err.find("Aborted."), std::string::npos) << declined.err;
  // Without input and without --yes the command lists, then refuses with exit 1 because it cannot
  // ask.
  auto closed = qv({"project", "fork", "prune"});
  EXPECT_EQ(closed.code, 1);
  EXPECT_EQ(closed.out, listed);
  EXPECT_NE(closed.err.find("standard input is not a terminal; pass --yes"), std::string::npos)
      << closed.err;
  // Neither the declined nor the refused prune removed anything: both forks are still recorded.
  auto kept = state::Decode(*base::read_file(home_.path() + "/qv/state.json"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->forks.size(), 2u);
}

}  // namespace
}  // namespace qv::testing
