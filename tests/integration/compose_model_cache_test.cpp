// The Compose adapter's model cache against the real Compose v2 parser (`config` needs no
// engine): an unchanged project is taken from the cache, and a changed Compose file, env file,
// interpolated variable or file list is loaded afresh on the next run.
#include "base/json.hpp"
#include "dockercompose/model_cache.hpp"
#include "dockercompose/service.hpp"
#include "tests/support/run_qv.hpp"
#include "tests/support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace qv {
namespace {

using testing::readFile;
using testing::writeFile;

class ComposeModelCache : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::RunResult v = testing::runProgram({"docker", "compose", "version"});
    if (v.code != 0) {
      QV_PEER_MISSING(
          "docker compose v2 is not available (. /tmp/qvt/env or scripts/test-engine): " + v.err);
    }
    env_.set("CACHE_TEST_TAG", std::nullopt);
    writeFile(dir_.file("compose.yml"),
              "services:\n  web:\n    image: app:${CACHE_TEST_TAG}\n  db:\n    image: db:15\n");
    writeFile(dir_.file("env"), "CACHE_TEST_TAG=1\n");
    files_ = {dir_.file("compose.yml")};
  }

  const std::string cache() const { return dir_.file(std::string(dockercompose::kModelCacheFile)); }

  dockercompose::Project load() {
    auto service = dockercompose::NewService(base::processEnvironment(), false,
                                             {dockercompose::withModelCache(cache())});
    EXPECT_TRUE(service);
    auto p =
        service->LoadProjectFromPaths({}, dir_.path(), files_, {dir_.file("env")}, "cachetest");
    EXPECT_TRUE(p) << p.error().message();
    return p ? *p : dockercompose::Project{};
  }

  // Adds a service to the cached model without touching its key: a load that shows it was
  // answered from the cache.
  void plant() {
    auto doc = base::parse_json(readFile(cache()));
    ASSERT_TRUE(doc.error.empty()) << doc.error;
    doc.value["services"]["planted"] = {
        {"build", false}, {"image", "planted"}, {"pull_policy", ""}};
    writeFile(cache(), doc.value.dump());
  }

  static std::string image(const dockercompose::Project& p, const std::string& service) {
    auto it = p.services.find(service);
    return it == p.services.end() ? "" : it->second.image;
  }

  testing::TempDir dir_;
  testing::ScopedEnv env_;
  std::vector<std::string> files_;
};

TEST_F(ComposeModelCache, UnchangedProjectComesFromTheCache) {
  auto first = load();
  EXPECT_EQ(image(first, "web"), "app:1");
  EXPECT_EQ(first.services.size(), 2u);
  plant();
  auto second = load();
  EXPECT_EQ(image(second, "planted"), "planted") << "the second load did not use the cache";
  EXPECT_EQ(image(second, "web"), "app:1");
  EXPECT_EQ(second.name, "cachetest");
  EXPECT_EQ(second.compose_files, first.compose_files);
  EXPECT_EQ(second.env_files, first.env_files);
  // A variable that no file names leaves the cache valid.
  env_.set("CACHE_TEST_UNRELATED", "x");
  EXPECT_EQ(image(load(), "planted"), "planted");
}

TEST_F(ComposeModelCache, EveryChangedInputIsSeenOnTheNextRun) {
  struct Change {
    const char* what;
    std::function<void()> apply;
    std::string service, image;  // what the fresh load must show
  };
  const Change changes[] = {
      {"compose file",
       [&] {
         writeFile(
             dir_.file("compose.yml"),
             "services:\n  web:\n    image: app:${CACHE_TEST_TAG}\n  db:\n    image: db:16\n");
       },
       "db", "db:16"},
      {"env file", [&] { writeFile(dir_.file("env"), "CACHE_TEST_TAG=2\n"); }, "web", "app:2"},
      {"exported variable", [&] { env_.set("CACHE_TEST_TAG", "3"); }, "web", "app:3"},
      {"another compose file",
       [&] {
         writeFile(dir_.file("compose.local.yml"), "services:\n  worker:\n    image: w:1\n");
         files_.push_back(dir_.file("compose.local.yml"));
       },
       "worker", "w:1"},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    load();
    plant();
    ASSERT_EQ(image(load(), "planted"), "planted");
    c.apply();
    auto fresh = load();
    EXPECT_EQ(image(fresh, "planted"), "") << "a stale model was used";
    EXPECT_EQ(image(fresh, c.service), c.image);
    // The fresh model is cached in its turn.
    plant();
    EXPECT_EQ(image(load(), "planted"), "planted");
  }
}

TEST_F(ComposeModelCache, ServiceFromAnotherFileIsAlwaysLoadedAfresh) {
  writeFile(dir_.file("base.yml"), "services:\n  x:\n    image: base:1\n");
  writeFile(dir_.file("compose.yml"),
            "services:\n  web:\n    extends:\n      file: base.yml\n      service: x\n");
  EXPECT_EQ(image(load(), "web"), "base:1");
  writeFile(dir_.file("base.yml"), "services:\n  x:\n    image: base:2\n");
  EXPECT_EQ(image(load(), "web"), "base:2");
}

}  // namespace
}  // namespace qv
