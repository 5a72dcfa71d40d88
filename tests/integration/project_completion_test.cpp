// Completion of a project's service names, read as the project commands read the project (its
// Compose files with the generated override and its env file, through the project's model cache)
// by the real Compose v2 parser, which needs no engine for it; and the names in bash, zsh and
// fish at a terminal.
#include "base/json.hpp"
#include "tests/support/run_qv.hpp"
#include "tests/support/shell_session.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace qv::testing {
namespace {

namespace fs = std::filesystem;

class ProjectCompletion : public ::testing::Test {
 protected:
  void SetUp() override {
    RunResult v = runProgram({"docker", "compose", "version"});
    if (v.code != 0) {
      QV_PEER_MISSING(
          "docker compose v2 is not available (. /tmp/qvt/env or scripts/test-engine): " + v.err);
    }
    opts_.env["QV_HOME"] = home_.file("qv");
    opts_.env["HOME"] = home_.path();
    // `config` needs no engine; nothing here may reach one.
    opts_.env["DOCKER_HOST"] = "unix://" + home_.file("no-engine.sock");
    checkout("shop", "services:\n  api:\n    image: app:${API_TAG}\n  web:\n    build: .\n",
             "API_TAG=2\n");
    fs::create_directories(shop() + "/sub/dir");
    fs::create_directories(home_.file("elsewhere"));
  }
  std::string shop() const { return home_.file("shop"); }
  // A checkout of project `name` with its generated files in the qv home.
  void checkout(const std::string& name, const std::string& compose, const std::string& env) {
    const std::string dir = home_.file(name), central = home_.file("qv/projects/" + name);
    fs::create_directories(dir);
    fs::create_directories(central);
    writeFile(dir + "/qv.yml", "project: " + name + "\n");
    writeFile(dir + "/compose.yml", compose);
    writeFile(central + "/compose.qv.yml", "services: {}\n");
    writeFile(central + "/env", env);
  }
  RunResult complete(const std::string& dir, std::vector<std::string> words) {
    words.insert(words.begin(), "__complete");
    RunOptions o = opts_;
    o.dir = dir;
    return runQv(words, o);
  }
  TempDir home_;
  RunOptions opts_;
};

TEST_F(ProjectCompletion, ServiceNamesOfTheProjectHere) {
  checkout("broken", "services:\n  api: [unclosed\n", "");
  const std::string both = "api\tapp:2\nweb\n";
  struct Case {
    std::string dir;
    std::vector<std::string> words;
    std::string out;
  };
  const Case cases[] = {
      // The env file of the project interpolates the Compose file, as for the commands.
      {shop(), {"project", "logs", ""}, both},
      {shop() + "/sub/dir", {"project", "rebuild", "w"}, "web\n"},
      {shop(), {"project", "logs", "--tail", "5", "-f", "a"}, "api\tapp:2\n"},
      {home_.file("elsewhere"), {"project", "logs", "--path", shop(), ""}, both},
      {home_.file("elsewhere"), {"project", "--path=" + shop(), "rebuild", ""}, both},
      // One service only; restart takes none, as it restarts the whole project.
      {shop(), {"project", "logs", "web", ""}, ""},
      {shop(), {"project", "rebuild", "api", ""}, ""},
      {shop(), {"project", "restart", ""}, ""},
      // No project, or one that Compose refuses: nothing, quietly.
      {home_.file("elsewhere"), {"project", "logs", ""}, ""},
      {home_.file("broken"), {"project", "logs", ""}, ""},
  };
  for (const auto& c : cases) {
    auto r = complete(c.dir, c.words);
    EXPECT_EQ(r.code, 0) << describe(r);
    EXPECT_EQ(r.out, c.out) << c.dir << " " << c.words[1] << " " << c.words.back();
    EXPECT_EQ(r.err, "");
  }

  // The model loaded for the first Tab is kept in the project's model cache, and later Tabs take
  // it from there without starting the engine: a service added to the cached model (its key
  // untouched) is offered.
  const std::string cache = home_.file("qv/projects/shop/compose-model.json");
  auto doc = base::parse_json(readFile(cache));
  ASSERT_TRUE(doc.error.empty()) << doc.error;
  doc.value["services"]["planted"] = {{"build", false}, {"image", ""}, {"pull_policy", ""}};
  writeFile(cache, doc.value.dump());
  EXPECT_EQ(complete(shop(), {"project", "logs", "p"}).out, "planted\n");
  // A changed Compose file is read afresh.
  writeFile(shop() + "/compose.yml", "services:\n  queue:\n    image: mq:3\n");
  EXPECT_EQ(complete(shop(), {"project", "logs", ""}).out, "queue\tmq:3\n");
}

TEST_F(ProjectCompletion, ServiceNamesInBashZshAndFish) {
  if (auto missing = missingShells(); !missing.empty()) {
    QV_PEER_MISSING("shells not installed (scripts/setup):" + missing);
  }
  for (std::string shell : {"bash", "zsh", "fish"}) {
    SCOPED_TRACE(shell);
    RunOptions o = opts_;
    o.dir = home_.file("elsewhere");
    ShellSession session(shell, home_.file("sh-" + shell), o);
    ASSERT_TRUE(session.ready());
    auto listed =
        session.complete("qv project logs --path " + shop() + " ", shell == "bash" ? "\t\t" : "\t");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->line, "qv project logs --path " + shop() + " ");
    EXPECT_NE(listed->shown.find("api"), std::string::npos) << listed->shown;
    EXPECT_NE(listed->shown.find("web"), std::string::npos) << listed->shown;
    const std::string desc = shell == "zsh" ? "-- app:2" : shell == "fish" ? "(app:2)" : "app:2";
    EXPECT_EQ(listed->shown.find(desc) != std::string::npos, shell != "bash") << listed->shown;

    auto one = session.complete("qv project rebuild --path " + shop() + " w", "\t");
    ASSERT_TRUE(one);
    const std::string rebuild = "qv project rebuild --path " + shop() + " web";
    EXPECT_EQ(one->line.substr(0, rebuild.size()), rebuild);

    // bash splits --path=DIR at the '='; every shell still reads the project there.
    const std::string there = "qv project logs --path=" + shop() + " a";
    auto elsewhere = session.complete(there, "\t");
    ASSERT_TRUE(elsewhere);
    EXPECT_EQ(elsewhere->line.substr(0, there.size() + 2), there + "pi");
  }
}

}  // namespace
}  // namespace qv::testing
