// Shell completion as a user meets it: the candidates qv offers for a partial command line, and
// bash, zsh and fish at a terminal of their own, with the completion installed for good as each
// shell's help says. Project service names need the Compose parser; the integration tier covers
// them.
#include "state/lock.hpp"
#include "state/state.hpp"
#include "tests/support/run_qv.hpp"
#include "tests/support/shell_session.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace qv::testing {
namespace {

namespace fs = std::filesystem;

class Completion : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_.path() + "/qv");
    fs::create_directories(home_.path() + "/empty");
    opts_.env["QV_HOME"] = home_.path() + "/qv";
    opts_.env["HOME"] = home_.path();
    // Nothing here may reach an engine.
    opts_.env["DOCKER_HOST"] = "unix://" + home_.path() + "/no-engine.sock";
    opts_.dir = home_.path() + "/empty";
    state::State st;
    for (auto [id, wt] :
         {std::pair{"login-a-111111", "/w/shop-login"}, {"fix-b-222222", "/w/fix"}}) {
      st.forks[id] = {id, "shop", wt, id, home_.path() + "/qv/projects/" + id, "", {}, {}};
    }
    writeFile(home_.path() + "/qv/state.json", state::Encode(st));
  }
  RunResult complete(std::vector<std::string> words) {
    words.insert(words.begin(), "__complete");
    return runQv(words, opts_);
  }
  TempDir home_;
  RunOptions opts_;
};

TEST_F(Completion, ForkCommandsOfferTheRecordedIds) {
  const std::string both =
      "fix-b-222222\tfork of shop in /w/fix\nlogin-a-111111\tfork of shop in /w/shop-login\n";
  struct Case {
    std::vector<std::string> words;
    std::string out;
  };
  const Case cases[] = {
      {{"project", "fork", "up", ""}, both},
      {{"project", "fork", "down", ""}, both},
      {{"project", "fork", "sync", "--yes", ""}, both},
      {{"project", "fork", "rm", "fi"}, "fix-b-222222\tfork of shop in /w/fix\n"},
      {{"project", "fork", "up", "--path", "/w/fix", ""}, both},
      // One id only; create names a new fork; ls and prune take none.
      {{"project", "fork", "up", "fix-b-222222", ""}, ""},
      {{"project", "fork", "create", ""}, ""},
      {{"project", "fork", "ls", ""}, ""},
      {{"project", "fork", "prune", ""}, ""},
      // The value of --path is a directory, not an id.
      {{"project", "fork", "up", "--path", ""}, ""},
      // Outside a project there are no service names, and no noise either.
      {{"project", "logs", ""}, ""},
      {{"project", "rebuild", ""}, ""},
  };
  for (const auto& c : cases) {
    auto r = complete(c.words);
    EXPECT_EQ(r.code, 0) << describe(r);
    EXPECT_EQ(r.out, c.out) << c.words[2];
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(Completion, ForkIdsNeitherWaitForTheLockNorFailLoudly) {
  // A fork command holds the state lock for as long as its work takes; a Tab meanwhile still
  // answers at once.
  auto held = state::acquireLock(home_.path() + "/qv/state.json.lock");
  ASSERT_TRUE(held);
  RunningQv running({"__complete", "project", "fork", "up", "lo"}, opts_);
  auto r = running.finish(std::chrono::seconds(10));
  EXPECT_EQ(r.code, 0) << describe(r);
  EXPECT_EQ(r.out, "login-a-111111\tfork of shop in /w/shop-login\n");

  // A state file that cannot be read offers nothing, quietly.
  writeFile(home_.path() + "/qv/state.json", "{not json");
  auto broken = complete({"project", "fork", "up", ""});
  EXPECT_EQ(broken.code, 0);
  EXPECT_EQ(broken.out, "");
  EXPECT_EQ(broken.err, "");
}

std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The same cases in each shell. A listing takes one Tab in zsh and fish and two in bash; zsh and
// fish show each description beside its value, bash the values alone.
TEST_F(Completion, BashZshAndFishAtATerminal) {
  if (auto missing = missingShells(); !missing.empty()) {
    QV_PEER_MISSING("shells not installed (scripts/setup):" + missing);
  }
  struct Case {
    std::string typed;
    bool list;                        // Tab on an ambiguous word, to see the listing
    std::string line;                 // the command line after it
    std::vector<std::string> listed;  // values shown in the listing
    std::string described;            // one description shown in zsh and fish, never in bash
  };
  const Case cases[] = {
      {"qv pro", false, "qv project ", {}, ""},
      {"qv project fork ",
       true,
       "qv project fork ",
       {"create", "prune", "sync"},
       "Remove every fork whose worktree is gone"},
      {"qv down --v", false, "qv down --volumes ", {}, ""},
      {"qv down --",
       true,
       "qv down --",
       {"--json", "--volumes", "--yes"},
       "Remove volumes (permanently deletes data)"},
      {"qv skill co", false, "qv skill codex ", {}, ""},
      {"qv project fork up fi", false, "qv project fork up fix-b-222222 ", {}, ""},
      {"qv project fork rm ",
       true,
       "qv project fork rm ",
       {"login-a-111111", "fix-b-222222"},
       "fork of shop in /w/shop-login"},
      // A second id is offered nothing (and the working directory holds no file for bash's
      // fallback to offer).
      {"qv project fork up fix-b-222222 ", false, "qv project fork up fix-b-222222 ", {}, ""},
  };
  for (std::string shell : {"bash", "zsh", "fish"}) {
    SCOPED_TRACE(shell);
    ShellSession session(shell, home_.path() + "/" + shell, opts_);
    ASSERT_TRUE(session.ready());
    for (const auto& c : cases) {
      SCOPED_TRACE(c.typed);
      auto got = session.complete(c.typed, c.list && shell == "bash" ? "\t\t" : "\t");
      ASSERT_TRUE(got);
      // zsh takes back the space it added after a completed word once the cursor leaves it.
      EXPECT_EQ(trimmed(got->line), trimmed(c.line));
      for (const auto& v : c.listed) EXPECT_NE(got->shown.find(v), std::string::npos) << got->shown;
      if (c.described.empty()) continue;
      const std::string desc = shell == "zsh"    ? "-- " + c.described
                               : shell == "fish" ? "(" + c.described + ")"
                                                 : c.described;
      EXPECT_EQ(got->shown.find(desc) != std::string::npos, shell != "bash") << got->shown;
    }
  }
}

}  // namespace
}  // namespace qv::testing
