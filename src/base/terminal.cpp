#include "base/terminal.hpp"

#include "base/fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

namespace qv::base {

bool is_terminal(int fd) {
  return ::isatty(fd) == 1;
}

bool plain_output(const Getenv& env) {
  auto noColour = env("NO_COLOR");
  return (noColour && !noColour->empty()) || env("TERM") == std::optional<std::string>("dumb");
}

std::optional<WindowSize> window_size(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0 || ws.ws_col == 0) return std::nullopt;
  return WindowSize{ws.ws_row, ws.ws_col};
}

// --- raw mode --------------------------------------------------------------------------------

namespace {

// The terminal that is raw now and its former settings, for restore_raw_terminal, which may run
// on the thread that ends the process while another thread is anywhere.
std::atomic<int> gRawFd{-1};
termios gRawSaved{};

}  // namespace

struct RawTerminal::Saved {
  int fd = -1;
  termios settings{};
};

RawTerminal::RawTerminal(std::unique_ptr<Saved> saved) : saved_(std::move(saved)) {}
RawTerminal::RawTerminal(RawTerminal&&) noexcept = default;

Result<RawTerminal> RawTerminal::enter(int fd) {
  auto saved = std::make_unique<Saved>();
  saved->fd = fd;
  if (::tcgetattr(fd, &saved->settings) != 0) {
    return fail(os_error("reading terminal settings", "", errno));
  }
  termios raw = saved->settings;
  // What a remote terminal session needs, as cfmakeraw has it: bytes in and out unchanged.
  raw.c_iflag &=
      ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  gRawSaved = saved->settings;
  gRawFd.store(fd);
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) {
    int e = errno;
    gRawFd.store(-1);
    return fail(os_error("setting terminal to raw mode", "", e));
  }
  return RawTerminal(std::move(saved));
}

RawTerminal::~RawTerminal() {
  if (!saved_) return;
  gRawFd.store(-1);
  // TCSADRAIN: what was written in raw mode goes out as written, before the settings change.
  (void)::tcsetattr(saved_->fd, TCSADRAIN, &saved_->settings);
}

void restore_raw_terminal() noexcept {
  int fd = gRawFd.exchange(-1);
  if (fd >= 0) (void)::tcsetattr(fd, TCSANOW, &gRawSaved);
}

// --- window size changes ---------------------------------------------------------------------

namespace {

// One pipe for the process's window size signals, made at the first watch and never closed: a
// handler that runs late must never write to a descriptor that has meanwhile been reused.
std::atomic<int> gWinchWrite{-1};
int gWinchRead = -1;
std::once_flag gWinchOnce;

void onWindowChange(int) {
  int saved = errno;
  int fd = gWinchWrite.load();
  if (fd >= 0) {
    char c = 0;
    (void)!::write(fd, &c, 1);
  }
  errno = saved;
}

void drain(int fd) {
  char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

}  // namespace

struct WindowSizeWatch::Impl {
  int fd;
  std::function<void(WindowSize)> changed;
  Pipe wake;  // a byte when the watch ends
  struct sigaction previous {};
  bool installed = false;
  std::thread thread;

  void run() {
    for (;;) {
      pollfd p[2] = {{gWinchRead, POLLIN, 0}, {wake.read.get(), POLLIN, 0}};
      int r = ::poll(p, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || p[1].revents != 0) return;
      // Several changes in a row are one: only the latest size matters.
      drain(gWinchRead);
      if (auto size = window_size(fd)) changed(*size);
    }
  }
};

WindowSizeWatch::WindowSizeWatch(int fd, std::function<void(WindowSize)> changed)
    : impl_(std::make_unique<Impl>()) {
  impl_->fd = fd;
  impl_->changed = std::move(changed);
  std::call_once(gWinchOnce, [] {
    if (auto p = make_pipe()) {
      for (int end : {p->read.get(), p->write.get()}) {
        (void)::fcntl(end, F_SETFL, ::fcntl(end, F_GETFL) | O_NONBLOCK);
      }
      gWinchRead = p->read.release();
      gWinchWrite.store(p->write.release());
    }
  });
  auto wake = make_pipe();
  // Without pipes there is no watch: the session goes on at the size it started with.
  if (gWinchRead < 0 || !wake) return;
  impl_->wake = std::move(*wake);
  drain(gWinchRead);  // changes from before this watch are no news to it

  struct sigaction action {};
  action.sa_handler = onWindowChange;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  impl_->installed = ::sigaction(SIGWINCH, &action, &impl_->previous) == 0;
  if (impl_->installed) impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

WindowSizeWatch::~WindowSizeWatch() {
  if (impl_->installed) (void)::sigaction(SIGWINCH, &impl_->previous, nullptr);
  if (impl_->thread.joinable()) {
    char c = 0;
    (void)!::write(impl_->wake.write.get(), &c, 1);
    impl_->thread.join();
  }
}

}  // namespace qv::base
