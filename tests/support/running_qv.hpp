#pragma once

#include "tests/support/run_qv.hpp"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A qv process that a test talks to while it runs: its standard input stays open until the test
// closes it, its output is collected as it comes, and the test can send it signals.
namespace qv::testing {

class RunningQv {
 public:
  RunningQv(const std::vector<std::string>& args, const RunOptions& options);
  ~RunningQv();  // kills the process if it still runs
  RunningQv(const RunningQv&) = delete;
  RunningQv& operator=(const RunningQv&) = delete;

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
  // Waits for the exit; when it does not come in time, kills the process and returns code -2.
  RunResult finish(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // What the streams held so far.
  std::string out();
  std::string err();

 private:
  bool waitFor(const std::string& text, bool onErr, std::chrono::milliseconds timeout);
  void joinReaders();
  pid_t pid_ = -1;
  int in_ = -1;
  std::mutex m_;
  std::string out_, err_;
  bool ended_ = false;
  int code_ = -1;
  std::atomic<bool> quit_{false};
  std::thread outReader_, errReader_;
};

}  // namespace qv::testing
