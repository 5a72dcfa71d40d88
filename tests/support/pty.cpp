/*
 * Runs a program with a pseudo-terminal as its controlling terminal and its standard streams, and
 * collects what the terminal shows. The constructor prepares the terminal, environment and argv,
 * forks, and starts a reader thread that appends everything from the master side to shown_ under
 * m_ and wakes grew_. waitFor and finish sleep on grew_ instead of polling the buffer. finish
 * reaps the child first and then waits for closed_, so the last output is kept; the destructor
 * kills an unfinished child and joins the reader before closing the master.
 */
#include "tests/support/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace qv::testing {

PtyProgram::PtyProgram(const std::vector<std::string>& argv, const RunOptions& options,
                       unsigned rows, unsigned cols) {
  // O_NOCTTY keeps the test process from taking this terminal as its own controlling terminal; any
  // early return below leaves pid_ at -1, so started() is false.
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
  char name[128];
  if (::ptsname_r(master_, name, sizeof name) != 0) return;
  // The size is set before the fork, so the program's first size query already sees rows and cols.
  winsize ws{};
  ws.ws_row = static_cast<unsigned short>(rows);
  ws.ws_col = static_cast<unsigned short>(cols);
  (void)::ioctl(master_, TIOCSWINSZ, &ws);
  // O_NOCTTY here as well: the child takes the terminal explicitly with TIOCSCTTY once it leads
  // its own session.
  int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) return;

  // Everything the child needs is made before the fork: after it, only async-signal-safe calls.
  std::vector<std::string> env = childEnvironment(options);
  std::vector<char*> envp, args;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The copy gives non-const strings, whose data() is the char* that exec wants.
  std::vector<std::string> argvCopy = argv;
  for (auto& a : argvCopy) args.push_back(a.data());
  args.push_back(nullptr);
  const std::string dir = options.dir;

  pid_t pid = ::fork();
  // In the child, setsid must come first: TIOCSCTTY only works for a session leader without a
  // controlling terminal. The slave then becomes standard input, output and error.
  if (pid == 0) {
    // The mask survives fork and exec; emptying it lets the program get SIGINT from Ctrl-C and
    // SIGWINCH from resize.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    // 126 means the directory change failed and 127 that exec failed, so finish can tell these
    // from the program's own codes.
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(slave);
  // The parent's slave copy is already closed in both outcomes, so once the child and its
  // descendants close theirs, reading the master fails and the reader thread ends.
  if (pid < 0) return;
  pid_ = pid;
  // The thread uses this; the destructor joins it before closing master_.
  reader_ = std::thread([this] { read(); });
}

PtyProgram::~PtyProgram() {
  if (pid_ > 0 && !ended_) {
    ::kill(pid_, SIGKILL);
    (void)finish(std::chrono::seconds(5));
  }
  if (reader_.joinable()) reader_.join();
  if (master_ >= 0) ::close(master_);
}

void PtyProgram::read() {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // EIO: every holder of the terminal has closed it.
    if (n <= 0) break;
    std::lock_guard lock(m_);
    shown_.append(buf, static_cast<size_t>(n));
    grew_.notify_all();
  }
  std::lock_guard lock(m_);
  closed_ = true;
  grew_.notify_all();
}

void PtyProgram::type(const std::string& keys) {
  size_t done = 0;
  while (done < keys.size()) {
    ssize_t n = ::write(master_, keys.data() + done, keys.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A zero or failed write other than EINTR gives up, leaving the rest of the keys unsent.
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void PtyProgram::resize(unsigned rows, unsigned cols) {
  winsize ws{};
  ws.ws_row = static_cast<unsigned short>(rows);
  ws.ws_col = static_cast<unsigned short>(cols);
  (void)::ioctl(master_, TIOCSWINSZ, &ws);
}

// The master and slave share one set of settings; if tcgetattr fails, the zeroed termios is
// returned.
termios PtyProgram::settings() const {
  termios t{};
  (void)::tcgetattr(master_, &t);
  return t;
}

std::string PtyProgram::screen() {
  std::lock_guard lock(m_);
  return shown_;
}

bool PtyProgram::waitFor(const std::string& text, size_t from, std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_);
  // Only text starting at or after `from` counts. For example, with from 10 and text at offset 5,
  // found() is false until the text appears again later. It is also false while nothing has
  // arrived past `from`.
  auto found = [&] { return shown_.size() > from && shown_.find(text, from) != std::string::npos; };
  grew_.wait_for(lock, timeout, [&] { return found() || closed_; });
  // The wait can end by timeout or by the terminal closing, so the result is checked again rather
  // than taken from wait_for.
  return found();
}

RunResult PtyProgram::finish(std::chrono::milliseconds timeout) {
  RunResult r;
  // A program that never started gives code -1 and empty output.
  if (pid_ <= 0) return r;
  // ended_ keeps a second call, such as the one from the destructor, from reaping the same pid
  // again.
  if (!ended_) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
      pid_t got = ::waitpid(pid_, &status, WNOHANG);
      if (got == pid_) {
        // A signal death gives -1; the timeout path below gives -2.
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        code_ = -2;
        break;
      }
      ::poll(nullptr, 0, 20);
    }
    ended_ = true;
  }
  {
    // The terminal closes when the last holder has gone; its last output comes first.
    std::unique_lock lock(m_);
    // The wait is at most 5 s, so finish still returns when a descendant keeps the terminal open.
    grew_.wait_for(lock, std::chrono::seconds(5), [&] { return closed_; });
    r.out = shown_;
  }
  r.code = code_;
  return r;
}

}  // namespace qv::testing
