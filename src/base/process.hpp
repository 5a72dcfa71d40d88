#pragma once

#include "base/env.hpp"
#include "base/error.hpp"

#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace qv::base {

// How to run a child: an argument vector (no shell), an optional environment and directory.
struct ProcessOptions {
  std::vector<std::string> argv;
  // When set, the child's whole environment; otherwise it inherits ours.
  std::optional<std::vector<std::string>> env;
  std::string dir;  // empty: inherit
  // stdin: /dev/null unless input is given (then written to a pipe and closed).
  std::optional<std::string> input;
  bool inherit_stdin = false;
  // Capture stdout / stderr into the result; otherwise the child inherits ours.
  bool capture_stdout = true;
  bool capture_stderr = true;
  bool merge_stderr = false;  // stderr goes to the stdout capture
};

struct ProcessResult {
  int exit_code = 0;  // -1 when killed by a signal
  int signal = 0;     // the signal that ended it, or 0
  std::string out;
  std::string err;
  // Go-style description: "exit status N" or "signal: killed".
  std::string status_text() const;
  bool ok() const { return exit_code == 0 && signal == 0; }
};

// Starts the program (looked up on the PATH of the environment it starts with) and waits for it.
// Start failures are errors in the form `exec: "name": executable file not found in $PATH`. A
// request to stop sends SIGTERM to the child and the processes below it.
Result<ProcessResult> run_process(const ProcessOptions& options, std::stop_token stop = {});

// Looks a program up on the PATH that `env` gives; empty when absent.
std::string find_executable(const std::string& name, const Getenv& env);

// The current environment as NAME=value strings.
std::vector<std::string> current_environment();

}  // namespace qv::base
