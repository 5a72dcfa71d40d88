/*
 * Tests the root-domain move at two levels: the text functions against texts generated for each
 * root, and moveToRootDomain against a temporary home on disk. The fixtures build the project and
 * fork files with the same generators qv uses, so a moved file can be compared for equality with
 * one generated for the new root. MoveHome lays out the home before each test. The test then runs
 * a dry run, a real move, a repeat and a resumed run in that order, each checking what the
 * previous one left.
 */
#include "project/domain.hpp"

#include "base/env.hpp"
#include "base/files.hpp"
#include "project/fork.hpp"
#include "project/generate.hpp"
#include "tests/support/run_qv.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace qv::project {
namespace {

// Fixed database and bucket records, so the generated env text depends only on the root domain
// passed in.
const state::Database kDatabase{"shop", "shop", "pw", {}};
const state::Bucket kBucket{"shop", "AKEY", "SKEY", {}};
// Two routed services with their own paths and an unrouted worker, giving the compose text router
// rules to move.
const std::vector<initRoute> kRoutes = {{"web", "3000", {"/*"}},
                                        {"api", "8080", {"/api/*", "/ws"}}};
const std::map<std::string, initService> kServices = {{"api", {}}, {"web", {}}, {"worker", {}}};

std::string projectEnv(const std::string& root) {
  return initEnvFromRecords("shop", root, &kDatabase, &kBucket, "cachepw");
}
std::string projectCompose(const std::string& home, const std::string& root) {
  return initComposeQV("shop", root, home + "/projects/shop/env", kServices, kRoutes);
}
// The fork's env is derived from the project's env for the same root, with the fork's database,
// password and host.
std::string forkEnv(const std::string& root) {
  return forkEnvText(projectEnv(root), "feat_x_1a2b3c", "forkpw", "feat-x-1a2b3c.qv." + root);
}
// The fork's compose is the project's compose rewritten for the fork id and its own env path under
// the same home.
std::string forkCompose(const std::string& home, const std::string& root) {
  return forkComposeOverride(projectCompose(home, root), "shop", "feat-x-1a2b3c",
                             home + "/projects/shop/env", home + "/projects/feat-x-1a2b3c/env");
}

// Moved to a new root domain, each generated file is exactly the one generated for that root;
// a line qv does not write is kept, and moving again changes nothing.
TEST(DomainMove, TextsBecomeWhatTheNewRootGenerates) {
  const std::string home = "/home/u/.config/qv";
  // The pairs include roots with dots and a move from "a.b" to its own suffix "b", which exercises
  // the prefix-based matching.
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"test", "localhost"}, {"localhost", "dev.example.org"}, {"a.b", "b"}}) {
    SCOPED_TRACE(from + " -> " + to);
    EXPECT_EQ(envRootDomain(projectEnv(from), "shop"), from);
    EXPECT_EQ(envForDomain(projectEnv(from), "shop", from, to), projectEnv(to));
    EXPECT_EQ(composeRootDomains(projectCompose(home, from), "shop"),
              std::vector<std::string>{from});
    EXPECT_EQ(composeForDomain(projectCompose(home, from), "shop", from, to),
              projectCompose(home, to));
    EXPECT_EQ(envRootDomain(forkEnv(from), "feat-x-1a2b3c"), from);
    EXPECT_EQ(envForDomain(forkEnv(from), "feat-x-1a2b3c", from, to), forkEnv(to));
    EXPECT_EQ(composeForDomain(forkCompose(home, from), "feat-x-1a2b3c", from, to),
              forkCompose(home, to));

    // Moving a text that is already on the new root, or a line qv does not write, returns it
    // unchanged.
    EXPECT_EQ(envForDomain(projectEnv(to), "shop", from, to), projectEnv(to));
    EXPECT_EQ(envForDomain("EXTRA=https://shop.qv." + from + "\n", "shop", from, to),
              "EXTRA=https://shop.qv." + from + "\n");
  }
  // A host that only begins like the old one is another host.
  EXPECT_EQ(envForDomain("TALLIX_PUBLIC_URL=https://sms.testing\n", "shop", "test", "pi"),
            "TALLIX_PUBLIC_URL=https://sms.testing\n");
  // Another project's APP_URL gives no root for shop.
  EXPECT_EQ(envRootDomain("APP_URL=https://other.qv.test\n", "shop"), "");
  // Matching the closing `) keeps shop.qv.testing from being taken for a rule of root test.
  EXPECT_EQ(composeForDomain("rule=Host(`shop.qv.testing`)", "shop", "test", "pi"),
            "rule=Host(`shop.qv.testing`)");
}

// A home with project "shop", its fork and a project whose env file is a link; the state
// records the fork.
class MoveHome : public ::testing::Test {
 protected:
  // projects/linked holds only an env file that links to a file outside projects/. The move must
  // report it and leave the link's target untouched.
  void SetUp() override {
    ASSERT_TRUE(base::make_dirs(home_ + "/projects/shop", 0755));
    ASSERT_TRUE(base::make_dirs(home_ + "/projects/feat-x-1a2b3c", 0755));
    ASSERT_TRUE(base::make_dirs(home_ + "/projects/linked", 0755));
    write("projects/shop/env", projectEnv("test"));
    write("projects/shop/compose.qv.yml", projectCompose(home_, "test"));
    write("projects/feat-x-1a2b3c/env", forkEnv("test"));
    write("projects/feat-x-1a2b3c/compose.qv.yml", forkCompose(home_, "test"));
    write("elsewhere", "APP_URL=https://linked.qv.test\n");
    std::filesystem::create_symlink(home_ + "/elsewhere", home_ + "/projects/linked/env");

    // Only the fork is recorded in the state; shop and linked are found purely as directories.
    state::State st = state::DefaultState();
    st.forks["feat-x-1a2b3c"] = state::Fork{"feat-x-1a2b3c",
                                            "shop",
                                            "/src/shop-x",
                                            "feat_x_1a2b3c",
                                            home_ + "/projects/feat-x-1a2b3c",
                                            "feat-x-1a2b3c.qv.test",
                                            {},
                                            {}};
    // Written directly as a file at the path states_ reads from.
    ASSERT_TRUE(base::write_file(home_ + "/state.json", state::Encode(st), 0600));
  }

  void write(const std::string& rel, const std::string& text) {
    ASSERT_TRUE(base::write_file(home_ + "/" + rel, text, 0600));
  }
  std::string read(const std::string& rel) {
    auto text = base::read_file(home_ + "/" + rel);
    // A read error comes back as text in angle brackets, so a comparison shows it instead of
    // aborting.
    return text ? *text : "<" + text.error().message() + ">";
  }
  std::string forkHost() {
    auto st = states_.readUnlocked();
    // A state read error becomes the returned text, so it shows up as a mismatch.
    return st ? st->forks.at("feat-x-1a2b3c").hostname : st.error().message();
  }

  testing::TempDir tmp_;
  // Members initialise in declaration order, so tmp_ exists before home_ uses its path, and home_
  // before env_ and states_.
  std::string home_ = tmp_.path() + "/home";
  // QV_HOME is the only variable set; it places the home the code under test works in.
  base::Getenv env_ = base::mapEnvironment({{"QV_HOME", home_}});
  state::Manager states_{home_ + "/state.json", home_ + "/state.json.lock"};
};

TEST_F(MoveHome, MovesEveryProjectAndForkOnceAndNamesWhatItCannot) {
  // Expected in the sorted order of the directories, the fork's before shop's, and env before
  // compose within each.
  const std::vector<std::string> files = {
      home_ + "/projects/feat-x-1a2b3c/env", home_ + "/projects/feat-x-1a2b3c/compose.qv.yml",
      home_ + "/projects/shop/env", home_ + "/projects/shop/compose.qv.yml"};
  // The whole problem sentence, path included, is compared exactly.
  const std::string linkProblem = "project \"linked\" still names its former root domain: open " +
                                  home_ +
                                  "/projects/linked/env: is a symbolic link, not a regular file "
                                  "— repair or remove it, then run 'qv install' again";

  // A dry run lists the same four files but leaves the files and the fork's recorded host as they
  // were.
  auto dry = moveToRootDomain(env_, states_, "localhost", true);
  ASSERT_TRUE(dry) << dry.error().message();
  EXPECT_EQ(dry->Rewritten, files);
  EXPECT_EQ(read("projects/shop/env"), projectEnv("test"));
  EXPECT_EQ(forkHost(), "feat-x-1a2b3c.qv.test");

  auto moved = moveToRootDomain(env_, states_, "localhost", false);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(moved->Rewritten, files);
  // The link is the only problem, and the other directories still move.
  EXPECT_EQ(moved->Problems, std::vector<std::string>{linkProblem});
  EXPECT_EQ(read("projects/shop/env"), projectEnv("localhost"));
  EXPECT_EQ(read("projects/shop/compose.qv.yml"), projectCompose(home_, "localhost"));
  EXPECT_EQ(read("projects/feat-x-1a2b3c/env"), forkEnv("localhost"));
  EXPECT_EQ(read("projects/feat-x-1a2b3c/compose.qv.yml"), forkCompose(home_, "localhost"));
  EXPECT_EQ(forkHost(), "feat-x-1a2b3c.qv.localhost");
  // The link's target is never written.
  EXPECT_EQ(read("elsewhere"), "APP_URL=https://linked.qv.test\n");

  // A second move to the same root rewrites nothing.
  auto again = moveToRootDomain(env_, states_, "localhost", false);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->Rewritten, std::vector<std::string>{});

  // A run that stopped after the env file still moves the Compose file.
  write("projects/shop/compose.qv.yml", projectCompose(home_, "test"));
  auto rest = moveToRootDomain(env_, states_, "localhost", false);
  ASSERT_TRUE(rest) << rest.error().message();
  // Only the compose file is rewritten: the env file already names localhost, and the compose
  // file's own rules give its old root.
  EXPECT_EQ(rest->Rewritten, std::vector<std::string>{home_ + "/projects/shop/compose.qv.yml"});
  EXPECT_EQ(read("projects/shop/compose.qv.yml"), projectCompose(home_, "localhost"));
}

}  // namespace
}  // namespace qv::project
