#include "base/process_stream.hpp"

#include "base/fd.hpp"
#include "base/interrupt.hpp"
#include "base/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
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
  Fd& out_r = out->read;
  Fd& out_w = out->write;
  Fd& err_r = err->read;
  Fd& err_w = err->write;
  auto started =
      spawn_child(options, options.inherit_stdin ? kInherit : kDevNull, out_w.get(), err_w.get());
  if (!started) return fail(std::move(started).error());
  pid_t pid = *started;
  out_w.reset();
  err_w.reset();

  std::stop_callback on_stop(stop, [pid] { signal_tree(pid, SIGTERM); });

  LineSplitter out_lines{onStdout, {}};
  LineSplitter err_lines{onStderr, {}};
  while (out_r.get() >= 0 || err_r.get() >= 0) {
    pollfd fds[2];
    nfds_t n = 0;
    int idx_out = -1, idx_err = -1;
    if (out_r.get() >= 0) {
      idx_out = static_cast<int>(n);
      fds[n++] = {out_r.get(), POLLIN, 0};
    }
    if (err_r.get() >= 0) {
      idx_err = static_cast<int>(n);
      fds[n++] = {err_r.get(), POLLIN, 0};
    }
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    char buf[16384];
    auto drain = [&](int idx, Fd& fd, LineSplitter& lines) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t k = ::read(fd.get(), buf, sizeof buf);
      if (k > 0) {
        lines.feed(buf, static_cast<size_t>(k));
      } else if (k == 0 || errno != EINTR) {
        fd.reset();
        lines.finish();
      }
    };
    drain(idx_out, out_r, out_lines);
    drain(idx_err, err_r, err_lines);
  }

  ProcessResult result;
  if (auto ok = wait_child(pid, result); !ok) return fail(std::move(ok).error());
  return result;
}

}  // namespace qv::base
