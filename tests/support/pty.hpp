#pragma once

#include "tests/support/run_qv.hpp"

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A program at a terminal, as a user runs it: a pseudo-terminal of its own is its controlling
// terminal and its standard input, output and error. The test types, changes the window size and
// reads what the terminal shows.
namespace qv::testing {

class PtyProgram {
 public:
  // argv[0] is looked up on PATH. The terminal starts with the given window size.
  PtyProgram(const std::vector<std::string>& argv, const RunOptions& options, unsigned rows = 24,
             unsigned cols = 80);
  ~PtyProgram();
  PtyProgram(const PtyProgram&) = delete;
  PtyProgram& operator=(const PtyProgram&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Sends bytes as typed keys ("\r" is Enter, "\x03" Ctrl-C, "\x04" Ctrl-D).
  void type(const std::string& keys);
  // Changes the window size, as a terminal emulator does when its window is resized: the
  // program's foreground process group gets SIGWINCH.
  void resize(unsigned rows, unsigned cols);
  // The terminal's current settings (as the program left them, or as it has them now).
  termios settings() const;

  // Everything the terminal has shown so far.
  std::string screen();
  // Waits until what the terminal shows after byte `from` holds `text`; false when the time is
  // up or the terminal closed first.
  bool waitFor(const std::string& text, size_t from = 0,
               std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits for the exit; when it does not come in time, kills the program and returns code -2.
  // `out` is everything shown.
  RunResult finish(std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  void read();
  int master_ = -1;
  pid_t pid_ = -1;
  bool ended_ = false;
  int code_ = -1;
  std::mutex m_;
  std::condition_variable grew_;
  std::string shown_;
  bool closed_ = false;
  std::thread reader_;
};

}  // namespace qv::testing
