/*
 * Runs a child with both outputs on pipes and turns what arrives into calls of two line handlers.
 * The pipes are made, the child spawned, our write ends closed, and pump_pipes then reads both
 * pipes into a LineSplitter each; the child is waited for only after both pipes have ended.
 */
#include "base/process_stream.hpp"

#include "base/fd.hpp"
#include "base/interrupt.hpp"
#include "base/spawn.hpp"

#include <signal.h>

#include <string>
#include <vector>

namespace qv::base {
namespace {

// Splits a byte stream into lines for one handler.
struct LineSplitter {
  const LineHandler& handler;
  std::string pending;

  void feed(const char* data, size_t n) {
    pending.append(data, n);
    size_t start = 0;
    // Each complete line goes out without its '\n' (a '\r' before it stays), e.g. feeding "ab\ncd"
    // emits "ab" and keeps "cd" for the next feed or for finish.
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (handler) handler(std::string_view(pending).substr(start, nl - start));
    }
    pending.erase(0, start);
  }
  void finish() {
    if (!pending.empty() && handler) handler(pending);
    pending.clear();
  }
};

}  // namespace

Result<ProcessResult> run_process_lines(const ProcessOptions& options, const LineHandler& onStdout,
                                        const LineHandler& onStderr, std::stop_token stop) {
  auto out = make_pipe();
  if (!out) return fail(std::move(out).error());
  auto err = make_pipe();
  if (!err) return fail(std::move(err).error());
  auto child = ChildProcess::spawn(options, options.inherit_stdin ? kInherit : kDevNull,
                                   out->write.get(), err->write.get());
  if (!child) return fail(std::move(child).error());
  // Our copies of the write ends must go, or the read ends would never see end-of-file and
  // pump_pipes would not return.
  out->write.reset();
  err->write.reset();

  // Registered only once the child exists, and unregistered when this function returns.
  std::stop_callback on_stop(stop, [pid = child->pid()] { signal_tree(pid, SIGTERM); });
  LineSplitter outLines{onStdout, {}};
  LineSplitter errLines{onStderr, {}};
  auto stream = [](Fd fd, LineSplitter& lines) {
    return PumpOutput{std::move(fd),
                      [&lines](std::string_view chunk) { lines.feed(chunk.data(), chunk.size()); },
                      [&lines] { lines.finish(); }};
  };
  PumpOutput outStream = stream(std::move(out->read), outLines);
  PumpOutput errStream = stream(std::move(err->read), errLines);
  pump_pipes(Fd(), {}, outStream, errStream);

  ProcessResult result;
  if (auto ok = child->wait(result); !ok) return fail(std::move(ok).error());
  return result;
}

}  // namespace qv::base
