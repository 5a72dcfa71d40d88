#pragma once

#include "base/error.hpp"
#include "docker/client.hpp"
#include "docker/stream.hpp"

#include <functional>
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

struct ExecOutput {
  std::string out;  // collected only without sinks of the caller's
  std::string err;  // empty with a terminal: its output is all in `out`
  int exit_code = 0;
};

// How runExec feeds an exec and where its output goes.
struct ExecOptions {
  // Written whole to the exec's input, which is then closed: the command sees the end of input.
  std::optional<std::string> input;
  // Or copied from this descriptor (a terminal or a pipe) while the exec runs, by an InputPump
  // that ends the exec's input as `input_end` says. Not together with `input`.
  int input_fd = -1;
  InputPump::AtEnd input_end = InputPump::AtEnd::close_write;
  // For a terminal exec: the user's terminal. While the exec runs it is in raw mode, so that
  // keys such as Ctrl-C reach the command, and it gets its settings back on every way out; the
  // exec's terminal takes its size at the start and whenever its window changes.
  int local_terminal = -1;
  // Receive the output as it arrives; without them it is collected into the result.
  std::optional<OutputSinks> sinks;
  // Called with the exec's id when `stop` ends the run after the exec was created, before
  // runExec returns: the engine does not end a command whose caller stopped waiting, so this is
  // where the caller ends it.
  std::function<void(const std::string& exec_id)> on_stop;
  // An output stream that breaks off does not fail the run while the exit code can still be
  // read; the output may then be incomplete.
  bool exit_code_decides = false;
};

// Creates, starts and waits for one exec: stdin is attached only for input, the output read to
// its end (demultiplexed without a terminal) and the exit code read. Errors name the step:
// "creating exec", "attaching exec", "writing exec input", "reading exec output",
// "inspecting exec".
Result<ExecOutput> runExec(Client& client, const std::string& container, ExecConfig config,
                           const ExecOptions& options, std::stop_token stop = {});
// runExec with the given input, if any, and the output collected.
Result<ExecOutput> runExec(Client& client, const std::string& container, ExecConfig config,
                           const std::optional<std::string>& input, std::stop_token stop = {});

}  // namespace qv::docker
