#pragma once

#include "base/error.hpp"
#include "base/process.hpp"

#include <sys/types.h>

// The two steps every child runner shares: starting a program with its standard streams wired,
// and waiting for it. Used by run_process and run_process_lines.
namespace qv::base {

// Where a standard stream of the child goes: a descriptor of ours, or one of these.
inline constexpr int kDevNull = -1;  // stdin only: /dev/null
inline constexpr int kInherit = -2;  // the child shares ours

// Starts options.argv[0] (looked up on PATH) in options.dir with options.env, the default signal
// mask and default SIGINT, SIGTERM and SIGPIPE handling. Errors: `exec: "name": executable file not
// found in $PATH`, or "fork/exec <path>: <reason>".
Result<pid_t> spawn_child(const ProcessOptions& options, int in_fd, int out_fd, int err_fd);

// Waits for the child (retrying on EINTR) and fills exit_code and signal of `result`.
Result<> wait_child(pid_t pid, ProcessResult& result);

}  // namespace qv::base
