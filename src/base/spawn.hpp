#pragma once

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/process.hpp"

#include <sys/types.h>

#include <functional>
#include <string_view>

// What every child runner shares: a started child that is always waited for, and the loop that
// feeds its standard input and drains its outputs. Used by run_process and run_process_lines.
namespace qv::base {

// Where a standard stream of the child goes: a descriptor of ours, or one of these.
inline constexpr int kDevNull = -1;  // stdin only: /dev/null
inline constexpr int kInherit = -2;  // the child shares ours

// A running child, owned: wait() reaps it; dropped before that (an error, an exception on the
// way out), it kills the child and the processes below it and reaps it, so no path leaves a
// zombie or a child running on its own. Moves hand the child over.
class ChildProcess {
 public:
  // Starts options.argv[0] (looked up on PATH) in options.dir with options.env, the default
  // signal mask and default SIGINT, SIGTERM and SIGPIPE handling, its standard streams on the
  // given descriptors. Errors: `exec: "name": executable file not found in $PATH`, or
  // "fork/exec <path>: <reason>".
  static Result<ChildProcess> spawn(const ProcessOptions& options, int in_fd, int out_fd,
                                    int err_fd);

  ChildProcess() = default;  // no child
  ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { kill_and_reap(); }

  // The child's id while it is not yet waited for, else -1.
  pid_t pid() const { return pid_; }
  // Waits for the child (retrying on EINTR) and fills exit_code and signal of `result`.
  Result<> wait(ProcessResult& result);
  // Reaps the child when it has ended (filling `result`) without blocking; false while it runs.
  bool try_wait(ProcessResult& result);
  // Sends SIGKILL to the child and the processes below it, then reaps it. Nothing when waited.
  void kill_and_reap();

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  void reaped(int status, ProcessResult& result);
  pid_t pid_ = -1;
};

// One output stream of a child: the read end of its pipe, what to do with each chunk read, and
// what to do at its end (either may be empty).
struct PumpOutput {
  Fd fd;
  std::function<void(std::string_view chunk)> data;
  std::function<void()> end;
};

// Writes `input` to `in` (closed once all is written or the reader has gone) while it reads the
// outputs until each has ended, so that neither side can block the other. An invalid descriptor
// takes no part. Returns when every descriptor is closed (or poll fails for good).
void pump_pipes(Fd in, std::string_view input, PumpOutput& out, PumpOutput& err);

}  // namespace qv::base
