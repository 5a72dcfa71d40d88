/*
 * Tests the Compose helpers with fixed inputs: version parsing, the cleaned child environment, and
 * composeProcess's command line, environment and directory across engines, projects, subcommands
 * and styles. It also covers the stack mount variables and the merging of project settings.
 * Expected command lines are written as single strings and split by words(), so each case reads
 * like the shell command it stands for.
 */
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
  // The long banner fails because its first word is not a number; "2.26" fails for want of a patch
  // number.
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
  // Kept entries stay in the parent's order, and the two pinned empty variables come last;
  // COMPOSE_STATUS_STDOUT is removed like any COMPOSE_* name.
  std::vector<std::string> want = {"HOME=/home/u", "DOCKER_HOST=unix:///tmp/d.sock",
                                   "MY_COMPOSE_SETTING=x",
                                   "COMPOSE_PROFILES=", "COMPOSE_COMPATIBILITY="};
  EXPECT_EQ(env, want);
}

// The words of a command line written out with single spaces (no word here holds one).
std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  while (!line.empty()) {
    // For the last word find returns npos, so substr takes the rest and the line becomes empty,
    // which ends the loop; an empty line gives no words.
    size_t space = line.find(' ');
    out.emplace_back(line.substr(0, space));
    line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
  }
  return out;
}

TEST(ComposeProcess, CommandLineEnvironmentAndDirectory) {
  using Env = std::vector<std::string>;
  // The plugin's environment carries an empty QV_DATA_DIR. The cases show it replaced where the
  // project sets the variable and kept where the project does not.
  ComposeEngine plugin{{"docker", "compose"}, {2, 26, 1}, {"PATH=/bin", "QV_DATA_DIR="}};
  // Neither engine's version affects the command line; each case's RunStyle picks the progress
  // format.
  ComposeEngine standalone{{"docker-compose"}, {2, 40, 3}, {"PATH=/bin"}};

  Project stack;
  stack.name = "qv";
  stack.working_dir = "/h";
  stack.compose_files = {"/h/compose.yml", "/h/compose.local.yml"};
  stack.environment = {"QV_CERTS_DIR=/h/certs", "QV_DATA_DIR=/h/data"};

  Project shop;
  shop.name = "shop";
  shop.working_dir = "/src/shop";
  shop.compose_files = {"/src/shop/compose.yml", "/c/shop/compose.qv.yml"};
  shop.env_files = {"/c/shop/env", "/src/shop/.env.extra"};

  // A fork stopped by its Compose project name alone, from an empty directory.
  Project named;
  named.name = "feature-x";
  // With no compose files, no -f appears and the expected directory is this working directory.
  named.working_dir = "/tmp/qv-compose-1";

  LogOptions followOne;
  followOne.services = {"web", "worker"};
  followOne.tail = "100";
  followOne.follow = true;
  LogOptions bare;
  bare.prefix = false;
  bare.color = true;

  RunStyle plain;
  RunStyle json;
  json.progress = ProgressFormat::json;
  RunStyle color;
  color.color = true;

  // Case holds references to the engines and projects above, which outlive the array.
  struct Case {
    const char* what;
    const ComposeEngine& engine;
    const Project& project;
    std::vector<std::string> subcommand;
    RunStyle style;
    std::string line;
    Env env;
    std::string dir;
  };
  // The shop project has no environment of its own, so the standalone engine's environment passes
  // through unchanged.
  const Case cases[] = {
      {"stack config, plain progress",
       plugin,
       stack,
       words("config --format json"),
       plain,
       "docker compose -p qv --project-directory /h -f /h/compose.yml -f /h/compose.local.yml "
       "--progress plain --ansi never --parallel 4 config --format json",
       {"PATH=/bin", "QV_CERTS_DIR=/h/certs", "QV_DATA_DIR=/h/data"},
       ""},
      {"project with env files, JSON progress",
       standalone,
       shop,
       words("up -d"),
       json,
       "docker-compose -p shop --project-directory /src/shop -f /src/shop/compose.yml "
       "-f /c/shop/compose.qv.yml --env-file /c/shop/env --env-file /src/shop/.env.extra "
       "--progress json --ansi never --parallel 4 up -d",
       {"PATH=/bin"},
       ""},
      {"project by name alone runs in its directory",
       plugin,
       named,
       words("down"),
       json,
       "docker compose -p feature-x --project-directory /tmp/qv-compose-1 "
       "--progress json --ansi never --parallel 4 down",
       {"PATH=/bin", "QV_DATA_DIR="},
       "/tmp/qv-compose-1"},
      {"followed logs of two services",
       plugin,
       shop,
       logsCommand(followOne),
       plain,
       "docker compose -p shop --project-directory /src/shop -f /src/shop/compose.yml "
       "-f /c/shop/compose.qv.yml --env-file /c/shop/env --env-file /src/shop/.env.extra "
       "--progress plain --ansi never --parallel 4 logs --no-color --tail 100 -f web worker",
       {"PATH=/bin", "QV_DATA_DIR="},
       ""},
      {"coloured logs without prefixes",
       standalone,
       stack,
       logsCommand(bare),
       color,
       "docker-compose -p qv --project-directory /h -f /h/compose.yml -f /h/compose.local.yml "
       "--progress plain --ansi always --parallel 4 logs --tail all --no-log-prefix",
       {"PATH=/bin", "QV_CERTS_DIR=/h/certs", "QV_DATA_DIR=/h/data"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto process = composeProcess(c.engine, c.project, c.subcommand, c.style);
    EXPECT_EQ(process.argv, words(c.line));
    // composeProcess always sets env, so its presence is asserted before its contents are
    // compared.
    ASSERT_TRUE(process.env.has_value());
    EXPECT_EQ(*process.env, c.env);
    // Only the name-only project expects a directory; every other case expects it empty.
    EXPECT_EQ(process.dir, c.dir);
  }
}

TEST(StackMountEnvironment, HomeDirectoriesUnlessTheUserSetThem) {
  using Env = std::vector<std::string>;
  struct Case {
    Env parent, added;
  };
  // QV_HOME in the first parent has no effect; the added paths always come from the two arguments.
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
  // An empty project environment returns the base unchanged.
  EXPECT_EQ(engineEnvironment({"A=1", "B=2"}, p), (std::vector<std::string>{"A=1", "B=2"}));
  p.environment = {"QV_DATA_DIR=/h/data", "B=3"};
  // A and BB keep their places, while "QV_DATA_DIR=" and B=2 are dropped. The project's two
  // entries follow in their own order.
  EXPECT_EQ(engineEnvironment({"A=1", "QV_DATA_DIR=", "B=2", "BB=4"}, p),
            (std::vector<std::string>{"A=1", "BB=4", "QV_DATA_DIR=/h/data", "B=3"}));
}

}  // namespace
}  // namespace qv::dockercompose
