#pragma once

#include "base/error.hpp"
#include "docker/client.hpp"
#include "docker/stream.hpp"

#include <memory>
#include <optional>
#include <stop_token>
#include <string>

// Running commands in containers on top of the client's exec calls.
namespace qv::docker {

using base::Result;

// Reads an exec's output to its end: demultiplexed into the two sinks without a terminal, the
// raw terminal bytes to `sinks.out` with one.
Result<> copyOutput(ExecConnection& conn, const OutputSinks& sinks, std::stop_token stop = {});

// The exit code of an exec whose stream has ended. The engine may record the exit a moment
// after it closes the stream, so a still-running exec is asked again every 50 ms for up to
// 5 seconds before this fails with "exec %s has not exited".
Result<int> waitExitCode(Client& client, const std::string& exec_id, std::stop_token stop = {});

struct ExecOutput {
  std::string out;
  std::string err;  // empty with a terminal: its output is all in `out`
  int exit_code = 0;
};

// Creates, starts and waits for one exec. With `input`, stdin is attached, the input is written
// and the write side closed (the command sees end of input); output is collected whole.
Result<ExecOutput> runExec(Client& client, const std::string& container, ExecConfig config,
                           const std::optional<std::string>& input, std::stop_token stop = {});

// Copies a file descriptor (the user's terminal or a pipe) into an exec's input on its own
// thread, for interactive sessions. When the input ends, the exec's input is ended as chosen.
// The destructor stops the copy (even one waiting for the user to type) and joins the thread;
// the connection must outlive the pump.
class InputPump {
 public:
  enum class AtEnd {
    close_write,  // half-close: right without a terminal; with one the engine drops the output
    send_eot,     // write Ctrl-D, as a user at a terminal ends input
    nothing,
  };
  InputPump(ExecConnection& conn, int fd, AtEnd at_end);
  ~InputPump();
  InputPump(const InputPump&) = delete;
  InputPump& operator=(const InputPump&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::docker
