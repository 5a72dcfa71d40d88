#pragma once

#include "base/spawn.hpp"
#include "base/temp_dir.hpp"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Helpers for tests that run the built qv binary, or another program, as a user would: to the end
// (runQv, runProgram), or started and talked to while it runs (RunningQv, RunningProgram).
namespace qv::testing {

struct RunResult {
  int code = -1;  // exit status; -1 when killed by a signal
  std::string out;
  std::string err;
};

struct RunOptions {
  std::map<std::string, std::string> env;  // set or override
  std::vector<std::string> unset;          // remove from the inherited environment
  std::string input;                       // standard input (closed after it, see RunningProgram)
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

// The environment of a child: this process's own, less options.unset, with options.env set.
std::vector<std::string> childEnvironment(const RunOptions& options);

// A program that a test talks to while it runs: its standard input stays open until the test
// closes it (options.input is written first), its output is collected as it comes, and the test
// can send it signals. The destructor kills it if it still runs.
class RunningProgram {
 public:
  RunningProgram(const std::vector<std::string>& argv, const RunOptions& options);
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Waits until standard error (or output) holds `text`; false when the time is up or the
  // process ended first.
  bool waitForErr(const std::string& text,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool waitForOut(const std::string& text,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void signal(int sig);
  void write(const std::string& input);
  // Ends standard input: the program reads end of file, as from /dev/null.
  void closeInput();
  // Waits for the exit; when it does not come in time, kills the process and returns code -2.
  RunResult finish(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // What the streams held so far.
  std::string out();
  std::string err();

 private:
  bool waitFor(const std::string& text, bool onErr, std::chrono::milliseconds timeout);
  void joinReaders();
  // Records the end when the child has ended; true then.
  bool reapIfEnded();
  base::ChildProcess child_;
  pid_t pid_ = -1;  // kept after the end, for the tests that look the process up
  int in_ = -1;
  std::mutex m_;
  std::string out_, err_;
  bool ended_ = false;
  int code_ = -1;
  std::atomic<bool> quit_{false};
  std::thread outReader_, errReader_;
};

// The built qv, running.
class RunningQv : public RunningProgram {
 public:
  RunningQv(const std::vector<std::string>& args, const RunOptions& options);
};

// A temporary directory removed with its contents when the object dies.
class TempDir {
 public:
  TempDir();
  const std::string& path() const { return dir_.path(); }
  std::string file(const std::string& name) const { return dir_.file(name); }

 private:
  base::TempDir dir_;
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
