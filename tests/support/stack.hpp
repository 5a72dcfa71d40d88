#pragma once

#include "base/env.hpp"
#include "docker/client.hpp"
#include "postgres/connection.hpp"
#include "tests/support/run_qv.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

// The shared stack on the private test engine as the system tests bring it up: with the built
// qv, in a home of the test's own, on the engine's local test images.
namespace qv::testing {

// The reason when one of the images is not in the engine DOCKER_HOST names, else nothing.
std::optional<std::string> missingImages(const std::vector<std::string>& images);

// The reason when `docker compose` does not answer for DOCKER_HOST, else nothing.
std::optional<std::string> composeProblem();

// The first present of the test engine's images that carry sh, cat and sleep; empty when none is.
std::string shellImage();

// Options that run qv with a home of its own below `dir`: HOME, QV_HOME and mkcert's CA there
// (never in the machine's trust store), the variables that would move its files elsewhere unset,
// and `dir` as the working directory.
RunOptions homeOptions(const TempDir& dir);

// The override that points the stack's services at the test engine's local images.
std::string testImagesOverride();
// Writes that override as compose.local.yml into the qv home `qvHome`.
void useTestImages(const std::string& qvHome);

// Takes the Compose project down with its volumes. Compose runs in `dir`, a directory without
// Compose files of its own, so that it goes by the project name alone.
void removeProject(const std::string& project, const std::string& dir);
inline void removeStack(const std::string& dir) {
  removeProject("qv", dir);
}

// Runs `qv status --json` until it reports every service healthy (exit 0) or `limit` has passed;
// the last answer.
RunResult waitHealthy(const RunOptions& options, std::chrono::seconds limit);

// What a test program sets for the stack it shares.
struct SharedStackSettings {
  // QV_POSTGRES_PASSWORD for qv and adminEnv(); empty: the home's generated one.
  std::string adminPassword;
  std::map<std::string, std::string> env;  // more variables for every qv the tests run
  std::vector<std::string> projects;       // Compose projects the tests start, taken down last
  std::vector<std::string> containers;     // containers the tests start, removed last
};

// The stack brought up once for a whole test program (qv install, the test images, qv up) and
// removed with its volumes before and after, which is allowed only on the private engine. Its
// database administrator must answer before the tests begin. env() hands the library calls of a
// test this process's environment with the stack's home, adminEnv() the administrator settings
// qv has.
class SharedStack : public ::testing::Environment {
 public:
  // Registers the test program's stack; call it once, at namespace scope.
  static SharedStack& add(SharedStackSettings settings);
  static SharedStack& get();

  void SetUp() override;
  void TearDown() override;

  // Why there is no stack to test: no private engine or no test images. Empty when there is.
  const std::string& why() const { return why_; }
  // What went wrong although the engine was there; such a stack fails every test.
  const std::string& broken() const { return broken_; }
  bool ready() const { return ready_; }

  // The options for qv against this stack, working in the temporary directory.
  const RunOptions& options() const { return options_; }
  // Options for other programs: the temporary directory as working directory and nothing else.
  RunOptions neutral() const;
  // The temporary directory, a path in it, and the qv home in it.
  const std::string& path() const { return dir_->path(); }
  std::string file(const std::string& name) const { return dir_->file(name); }
  std::string qvHome() const { return dir_->file("qv"); }
  // The stack's administrator settings, for the postgres module's calls in this process.
  base::Getenv adminEnv() const;
  // This process's environment (the engine's DOCKER_HOST) with the stack's QV_HOME, and its
  // QV_POSTGRES_PASSWORD when the program sets one: what qv sees, for calls in this process.
  base::Getenv env() const;

 private:
  explicit SharedStack(SharedStackSettings settings) : settings_(std::move(settings)) {}
  SharedStackSettings settings_;
  std::string why_;
  std::string broken_;
  bool ready_ = false;
  std::unique_ptr<TempDir> dir_;
  RunOptions options_;
};

// A test against the shared stack: it fails when the stack is broken and is skipped when there is
// none; otherwise it starts with an engine client, the stack's database container and an
// administrator connection.
class SharedStackTest : public ::testing::Test {
 protected:
  void SetUp() override;

  std::optional<docker::Client> client_;
  std::string container_;
  postgres::Connection admin_;
};

}  // namespace qv::testing
