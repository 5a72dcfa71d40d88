/*
 * Tests for the model cache. They check interpolatedNames against each reference form and
 * modelCacheKey's response to each input it covers. They also check that projects it cannot key
 * soundly get no key, that a written entry round-trips with mode 0600 and misses on another key,
 * and that engineFingerprint follows executable, plugin and configuration changes. Each fixture
 * builds files in a TempDir and passes environments as explicit "NAME=value" lists.
 */
#include "dockercompose/model_cache.hpp"

#include "base/files.hpp"
#include "tests/support/run_qv.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

namespace qv::dockercompose {
namespace {

using testing::TempDir;
using testing::writeFile;

TEST(InterpolatedNames, EveryReferenceFormCounts) {
  struct Case {
    std::string text;
    std::set<std::string> names;
  };
  // The fifth case holds forms that start no name: a digit after '$', a digit after "${", and a
  // dollar at the end.
  const Case cases[] = {
      {"image: app:$TAG", {"TAG"}},
      {"image: ${REGISTRY}/app:${TAG:-latest}", {"REGISTRY", "TAG"}},
      {"x: ${A:-${B}/x} ${C-d} ${E:?must be set} ${F+on}", {"A", "B", "C", "E", "F"}},
      // An escaped dollar may still name a variable for all we know: counting it is only stricter.
      {"command: echo $$HOME", {"HOME"}},
      {"price: $5 and ${9X} and $ and ${", {}},
      {"a: $_under_score1", {"_under_score1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(interpolatedNames(c.text), c.names);
  }
}

// A Compose file that interpolates TAG, an explicit env file setting it, and a project naming
// both.
class ModelCacheKey : public ::testing::Test {
 protected:
  // Every file and project field is rewritten, so a loop can call SetUp again to undo the previous
  // case's change.
  void SetUp() override {
    ::unlink(dir_.file("compose.yml").c_str());  // a case may have left a symbolic link
    writeFile(dir_.file("compose.yml"), "services:\n  web:\n    image: app:${TAG}\n");
    writeFile(dir_.file("env"), "TAG=1\n");
    project_.name = "app";
    project_.working_dir = dir_.path();
    project_.compose_files = {dir_.file("compose.yml")};
    project_.env_files = {dir_.file("env")};
  }
  // TAG is the only variable the files name, and OTHER is one they do not. The fingerprint is a
  // fixed string, so only the project's inputs vary between keys.
  std::optional<std::string> key(const std::vector<std::string>& env = {"TAG=1", "OTHER=x"}) {
    return modelCacheKey(project_, env, "engine");
  }

  TempDir dir_;
  Project project_;
};

TEST_F(ModelCacheKey, FollowsEveryInputTheModelDependsOn) {
  auto before = key();
  ASSERT_TRUE(before);
  EXPECT_EQ(key(), before) << "the same inputs give the same key";
  // SHLVL and the changed OTHER leave the key alone, since only interpolated names are looked up.
  EXPECT_EQ(key({"TAG=1", "OTHER=changed", "SHLVL=3"}), before)
      << "a variable that no file names does not matter";

  struct Change {
    const char* what;
    std::function<void()> apply;
  };
  const Change changes[] = {
      {"compose file",
       [&] { writeFile(dir_.file("compose.yml"), "services:\n  web:\n    image: b\n"); }},
      {"env file", [&] { writeFile(dir_.file("env"), "TAG=2\n"); }},
      {"project name", [&] { project_.name = "other"; }},
      {"another file",
       [&] {
         writeFile(dir_.file("local.yml"), "services: {}\n");
         project_.compose_files.push_back(dir_.file("local.yml"));
       }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    SetUp();
    // Each change starts from the restored baseline and is measured alone, not on top of earlier
    // ones.
    ASSERT_EQ(key(), before);
    c.apply();
    auto after = key();
    ASSERT_TRUE(after);
    EXPECT_NE(after, before);
  }
  SetUp();
  EXPECT_NE(key({"TAG=2", "OTHER=x"}), before) << "an interpolated variable changed";
  // With TAG missing from the environment, its field becomes "TAG unset" instead of "TAG=1".
  EXPECT_NE(key({"OTHER=x"}), before) << "an interpolated variable unset";
  // Same project and environment, but another fingerprint string.
  EXPECT_NE(modelCacheKey(project_, {"TAG=1", "OTHER=x"}, "another engine"), before);
}

TEST_F(ModelCacheKey, ProjectsItCannotKeySoundlyAreNotCached) {
  struct Case {
    const char* what;
    std::function<void()> apply;
  };
  const Case cases[] = {
      {"compose file includes another",
       [&] { writeFile(dir_.file("compose.yml"), "include:\n  - other.yml\nservices: {}\n"); }},
      {"service extends one of another file",
       [&] {
         writeFile(dir_.file("compose.yml"),
                   "services:\n  web:\n    extends:\n      file: base.yml\n      service: x\n");
       }},
      {"compose file does not parse", [&] { writeFile(dir_.file("compose.yml"), "a: [\n"); }},
      {"compose file is a symbolic link",
       [&] {
         ::unlink(dir_.file("compose.yml").c_str());
         writeFile(dir_.file("real.yml"), "services: {}\n");
         // The relative target resolves inside the same directory. readRegular's O_NOFOLLOW
         // refuses the link even though the target is an ordinary Compose file.
         ASSERT_EQ(::symlink("real.yml", dir_.file("compose.yml").c_str()), 0);
       }},
      {"env file is missing", [&] { ::unlink(dir_.file("env").c_str()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    c.apply();
    EXPECT_FALSE(key());
  }
  // Extending a service of the same file is fine.
  SetUp();
  // "extends: base" is the string form, which names a service of the same file.
  writeFile(dir_.file("compose.yml"),
            "services:\n  base:\n    image: a\n  web:\n    extends: base\n");
  EXPECT_TRUE(key());
}

TEST(ModelCacheFile, RoundTripsPrivatelyAndMissesOnAnotherKey) {
  TempDir dir;
  const std::string path = dir.file(std::string(kModelCacheFile));
  // Engine command, version 2.26.1, project name, and services added below.
  CachedModel model{{"docker", "compose"}, {2, 26, 1}, "app", {}};
  model.services["web"] = ServiceConfig{true, "app:1", "build"};
  model.services["db"] = ServiceConfig{false, "postgres:15", ""};
  ASSERT_TRUE(writeModelCache(path, "k1", model));

  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The 0600 mode that mkstemp gives the temporary file carries over through the rename.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto read = readModelCache(path, "k1");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->engineCommand, model.engineCommand);
  EXPECT_EQ(read->engineVersion.minor, 26);
  EXPECT_EQ(read->name, "app");
  ASSERT_EQ(read->services.size(), 2u);
  EXPECT_TRUE(read->services["web"].has_build);
  EXPECT_EQ(read->services["web"].pull_policy, "build");
  EXPECT_EQ(read->services["db"].image, "postgres:15");

  // A valid entry under another key is a miss, and so is a file that is not JSON at all.
  EXPECT_FALSE(readModelCache(path, "k2"));
  writeFile(path, "{not json");
  EXPECT_FALSE(readModelCache(path, "k1"));
  // No directory, no file: the cache never creates directories.
  EXPECT_TRUE(writeModelCache(dir.file("gone/x.json"), "k1", model));
  EXPECT_FALSE(base::exists(dir.file("gone")).value());
}

}  // namespace
}  // namespace qv::dockercompose

namespace qv::dockercompose {
namespace {

TEST(EngineFingerprint, FollowsTheExecutablesThePluginAndTheCliConfiguration) {
  TempDir dir;
  ::mkdir(dir.file("bin").c_str(), 0755);
  ::mkdir(dir.file("config").c_str(), 0755);
  ::mkdir(dir.file("config/cli-plugins").c_str(), 0755);
  writeFile(dir.file("bin/docker"), "#!/bin/sh\n");
  ::chmod(dir.file("bin/docker").c_str(), 0755);
  // HOME points at a directory never created. DOCKER_CONFIG is set, so it alone decides the
  // configuration directory.
  const std::vector<std::string> env = {"PATH=" + dir.file("bin"), "HOME=" + dir.file("home"),
                                        "DOCKER_CONFIG=" + dir.file("config")};
  const std::string before = engineFingerprint(env);
  EXPECT_EQ(engineFingerprint(env), before);

  struct Change {
    const char* what;
    std::function<void()> apply;
  };
  const Change changes[] = {
      {"docker replaced", [&] { writeFile(dir.file("bin/docker"), "#!/bin/sh\n# v2\n"); }},
      {"Compose plugin installed",
       [&] { writeFile(dir.file("config/cli-plugins/docker-compose"), "plugin"); }},
      {"Compose plugin upgraded",
       [&] { writeFile(dir.file("config/cli-plugins/docker-compose"), "plugin v2"); }},
      {"CLI configuration changed", [&] { writeFile(dir.file("config/config.json"), "{}"); }},
  };
  // The changes accumulate, and each fingerprint is compared with the one just before it, not with
  // the first.
  std::string last = before;
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    c.apply();
    const std::string now = engineFingerprint(env);
    EXPECT_NE(now, last);
    last = now;
  }
  std::vector<std::string> moved = env;
  // Moving DOCKER_CONFIG changes its own field as well as the configuration file and plugin paths
  // that are derived from it.
  moved[2] = "DOCKER_CONFIG=" + dir.file("elsewhere");
  EXPECT_NE(engineFingerprint(moved), last) << "another configuration directory";
}

}  // namespace
}  // namespace qv::dockercompose
