#include "docker/exec.hpp"

#include "base/fd.hpp"
#include "base/terminal.hpp"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

namespace qv::docker {

Result<> copyOutput(ExecConnection& conn, const OutputSinks& sinks, std::stop_token stop) {
  Demuxer demux(sinks);
  char buf[32 * 1024];
  for (;;) {
    auto n = conn.readSome(buf, sizeof(buf), stop);
    if (!n) return base::fail(n.error());
    if (*n == 0) return {};
    std::string_view chunk(buf, *n);
    if (conn.tty()) {
      if (sinks.out) sinks.out(chunk);
      continue;
    }
    if (auto r = demux.feed(chunk); !r) return r;
  }
}

Result<int> waitExitCode(Client& client, const std::string& exec_id, std::stop_token stop) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    auto st = client.inspectExec(exec_id, stop);
    if (!st) return base::fail(st.error());
    if (!st->running && st->exit_code) return *st->exit_code;
    if (std::chrono::steady_clock::now() > deadline) {
      return base::fail("exec " + exec_id + " has not exited");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (stop.stop_requested()) return base::fail("context canceled", base::Errc::cancelled);
  }
}

struct InputPump::Impl {
  ExecConnection& conn;
  int fd;
  AtEnd at_end;
  // Wakes the copy out of its wait when the pump is dropped. Without a pipe (none could be
  // made) the copy looks at `stop` between short waits instead: slower to stop, never disabled.
  base::Pipe wake;
  std::atomic<bool> stop{false};
  std::thread thread;

  Impl(ExecConnection& c, int f, AtEnd a) : conn(c), fd(f), at_end(a) {}

  void run() {
    char buf[4096];
    const bool polled = !wake.read.valid();
    for (;;) {
      if (stop.load()) return;
      pollfd p[2] = {{fd, POLLIN, 0}, {wake.read.get(), POLLIN, 0}};
      int r = ::poll(p, polled ? 1 : 2, polled ? 100 : -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || stop.load() || (!polled && p[1].revents != 0)) return;  // leave the input
      if (r == 0) continue;
      ssize_t n = ::read(fd, buf, sizeof(buf));
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      if (!conn.write(std::string_view(buf, static_cast<size_t>(n)))) return;
    }
    switch (at_end) {
      case AtEnd::close_write:
        (void)conn.closeWrite();
        break;
      case AtEnd::send_eot:
        (void)conn.write("\x04");
        break;
      case AtEnd::nothing:
        break;
    }
  }
};

InputPump::InputPump(ExecConnection& conn, int fd, AtEnd at_end)
    : impl_(std::make_unique<Impl>(conn, fd, at_end)) {
  if (auto wake = base::make_pipe()) impl_->wake = std::move(*wake);
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

InputPump::~InputPump() {
  impl_->stop.store(true);
  if (impl_->wake.write.valid()) {
    char c = 0;
    (void)!::write(impl_->wake.write.get(), &c, 1);
  }
  if (impl_->thread.joinable()) impl_->thread.join();
}

namespace {

// Gives a just started terminal exec the size of the user's terminal. The engine may refuse
// while the command is still being started, so a refusal is tried again a few times; a session
// that still has not got it goes on at the engine's default size.
void followTerminalSize(Client& client, const std::string& execID, int fd, std::stop_token stop) {
  auto size = base::window_size(fd);
  if (!size) return;
  for (int attempt = 1; attempt <= 10; ++attempt) {
    if (client.resizeExec(execID, size->rows, size->cols, stop) || stop.stop_requested()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10 * attempt));
  }
}

}  // namespace

Result<ExecOutput> runExec(Client& client, const std::string& container, ExecConfig config,
                           const ExecOptions& options, std::stop_token stop) {
  config.attach_stdin = options.input.has_value() || options.input_fd >= 0;
  auto id = client.createExec(container, config, stop);
  if (!id) return base::wrap("creating exec", id.error());
  // From here on the command may be running in the container: a stop hands it to on_stop.
  auto failed = [&](std::string_view step, base::Error err) -> Result<ExecOutput> {
    if (stop.stop_requested() && options.on_stop) options.on_stop(*id);
    return base::wrap(step, std::move(err));
  };
  // The user's terminal goes raw before the start, so that nothing typed from then on is echoed
  // or edited here as well as by the exec's own terminal.
  std::optional<base::RawTerminal> raw;
  if (config.tty && options.local_terminal >= 0) {
    auto entered = base::RawTerminal::enter(options.local_terminal);
    if (!entered) return failed("preparing the terminal", entered.error());
    raw.emplace(std::move(*entered));
  }
  auto conn = client.startExec(*id, config.tty, stop);
  if (!conn) return failed("attaching exec", conn.error());
  std::optional<base::WindowSizeWatch> sizes;
  if (raw) {
    followTerminalSize(client, *id, options.local_terminal, stop);
    sizes.emplace(options.local_terminal, [&client, execID = *id](base::WindowSize size) {
      (void)client.resizeExec(execID, size.rows, size.cols);
    });
  }
  if (options.input) {
    if (auto r = conn->write(*options.input, stop); !r) {
      conn->close();
      return failed("writing exec input", r.error());
    }
    if (auto r = conn->closeWrite(); !r) {
      conn->close();
      return failed("writing exec input", r.error());
    }
  }
  ExecOutput out;
  OutputSinks collect{[&](std::string_view s) { out.out.append(s); },
                      [&](std::string_view s) { out.err.append(s); }};
  Result<> read;
  {
    std::optional<InputPump> pump;
    if (options.input_fd >= 0) pump.emplace(*conn, options.input_fd, options.input_end);
    read = copyOutput(*conn, options.sinks ? *options.sinks : collect, stop);
  }
  // No resize may use the client while the exit code is asked for below.
  sizes.reset();
  conn->close();
  if (!read && (!options.exit_code_decides || stop.stop_requested())) {
    return failed("reading exec output", read.error());
  }
  auto code = waitExitCode(client, *id, stop);
  if (!code) return failed("inspecting exec", code.error());
  out.exit_code = *code;
  return out;
}

Result<ExecOutput> runExec(Client& client, const std::string& container, ExecConfig config,
                           const std::optional<std::string>& input, std::stop_token stop) {
  ExecOptions options;
  options.input = input;
  return runExec(client, container, std::move(config), options, stop);
}

}  // namespace qv::docker
