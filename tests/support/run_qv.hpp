#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

// Helpers for tests that run the built qv binary as a user would.
namespace qv::testing {

struct RunResult {
  int code = -1;  // exit status; -1 when killed by a signal
  std::string out;
  std::string err;
};

struct RunOptions {
  std::map<std::string, std::string> env;  // set or override
  std::vector<std::string> unset;          // remove from the inherited environment
  std::string input;                       // standard input (closed after it)
  std::string dir;                         // working directory; empty: inherit
};

// The exit status and both streams, for the message of a failed expectation.
std::string describe(const RunResult& r);

// Path of the qv binary under test.
std::string qvBinary();

// Runs qv with the arguments, the current environment changed by the options, and stdin fed
// from options.input.
RunResult runQv(const std::vector<std::string>& args, const RunOptions& options = {});

// Runs any program the same way (argv[0] is looked up on PATH).
RunResult runProgram(const std::vector<std::string>& argv, const RunOptions& options = {});

// A temporary directory removed with its contents when the object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Why the engine that DOCKER_HOST names may not have its "qv" stack removed, or nothing when it
// may: the private engine of scripts/test-engine (QV_TEST_ENGINE_DIR and its marker file), or
// any engine the developer declares disposable with QV_TEST_DISPOSABLE_ENGINE=1.
std::optional<std::string> stackEngineProblem();

// True when the test run demands every peer (QV_REQUIRE_PEERS=1): a missing peer must fail.
bool requirePeers();

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);

}  // namespace qv::testing

// Skips the test with a reason, or fails it when peers are required.
#define QV_PEER_MISSING(reason)                                                \
  do {                                                                         \
    if (::qv::testing::requirePeers()) FAIL() << "peer missing: " << (reason); \
    GTEST_SKIP() << (reason);                                                  \
  } while (0)
