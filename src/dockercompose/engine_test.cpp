#include "dockercompose/engine.hpp"

#include "dockercompose/project.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace qv::dockercompose {
namespace {

TEST(ParseComposeVersion, Forms) {
  struct Case {
    std::string text;
    int major, minor, patch;
  };
  const Case cases[] = {
      {"2.26.1-4\n", 2, 26, 1}, {"v2.26.1", 2, 26, 1},          {"1.29.2\n", 1, 29, 2},
      {"5.0.0", 5, 0, 0},       {"2.40.3-desktop.1", 2, 40, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parseComposeVersion(c.text);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(v->major, c.major);
    EXPECT_EQ(v->minor, c.minor);
    EXPECT_EQ(v->patch, c.patch);
  }
  for (std::string bad : {"", "docker-compose version 1.29.2, build unknown", "2.26", "x.y.z"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseComposeVersion(bad));
  }
}

TEST(ComposeEnvironment, ClearsComposeVariablesAndPinsProfiles) {
  std::vector<std::string> parent = {
      "HOME=/home/u",         "COMPOSE_FILE=other.yml",   "COMPOSE_PROJECT_NAME=Upper",
      "COMPOSE_PROFILES=dbg", "COMPOSE_REMOVE_ORPHANS=1", "DOCKER_HOST=unix:///tmp/d.sock",
      "MY_COMPOSE_SETTING=x", "COMPOSE_STATUS_STDOUT=1",
  };
  auto env = composeEnvironment(parent);
  std::vector<std::string> want = {"HOME=/home/u", "DOCKER_HOST=unix:///tmp/d.sock",
                                   "MY_COMPOSE_SETTING=x",
                                   "COMPOSE_PROFILES=", "COMPOSE_COMPATIBILITY="};
  EXPECT_EQ(env, want);
}

TEST(ProjectFlags, EverythingExplicitInOrder) {
  Project p;
  p.name = "shop";
  p.working_dir = "/src/shop";
  p.compose_files = {"/src/shop/compose.yml", "/home/u/.config/qv/projects/shop/compose.qv.yml"};
  p.env_files = {"/home/u/.config/qv/projects/shop/env"};
  std::vector<std::string> want = {"-p",
                                   "shop",
                                   "--project-directory",
                                   "/src/shop",
                                   "-f",
                                   "/src/shop/compose.yml",
                                   "-f",
                                   "/home/u/.config/qv/projects/shop/compose.qv.yml",
                                   "--env-file",
                                   "/home/u/.config/qv/projects/shop/env",
                                   "--progress",
                                   "plain",
                                   "--ansi",
                                   "never",
                                   "--parallel",
                                   "4"};
  EXPECT_EQ(projectFlags(p), want);
}

TEST(StackMountEnvironment, HomeDirectoriesUnlessTheUserSetThem) {
  using Env = std::vector<std::string>;
  struct Case {
    Env parent, added;
  };
  const Case cases[] = {
      {{"HOME=/u", "QV_HOME=/h"}, {"QV_CERTS_DIR=/h/certs", "QV_DATA_DIR=/h/data"}},
      {{"QV_CERTS_DIR=/mine"}, {"QV_DATA_DIR=/h/data"}},
      {{"QV_DATA_DIR=/mine", "QV_CERTS_DIR=/c"}, {}},
      // Set but empty counts as unset, as the stack file's fallbacks treat it.
      {{"QV_DATA_DIR=", "QV_CERTS_DIR_X=/x"}, {"QV_CERTS_DIR=/h/certs", "QV_DATA_DIR=/h/data"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stackMountEnvironment(c.parent, "/h/certs", "/h/data"), c.added);
  }
}

TEST(EngineEnvironment, ProjectSettingsComeLastAndReplaceTheirNames) {
  Project p;
  EXPECT_EQ(engineEnvironment({"A=1", "B=2"}, p), (std::vector<std::string>{"A=1", "B=2"}));
  p.environment = {"QV_DATA_DIR=/h/data", "B=3"};
  EXPECT_EQ(engineEnvironment({"A=1", "QV_DATA_DIR=", "B=2", "BB=4"}, p),
            (std::vector<std::string>{"A=1", "BB=4", "QV_DATA_DIR=/h/data", "B=3"}));
}

}  // namespace
}  // namespace qv::dockercompose
