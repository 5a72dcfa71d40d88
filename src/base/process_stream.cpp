#include "base/process_stream.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

extern char** environ;

namespace qv::base {
namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void set(int fd) {
    reset();
    fd_ = fd;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

bool open_pipe(Fd& r, Fd& w) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  r.set(fds[0]);
  w.set(fds[1]);
  return true;
}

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

Result<ProcessResult> run_process_lines(const ProcessSpec& spec, const LineHandler& onStdout,
                                        const LineHandler& onStderr, std::stop_token stop) {
  if (spec.argv.empty()) return fail("exec: no command");
  std::string program = find_executable(spec.argv[0]);
  if (program.empty()) {
    return fail("exec: \"" + spec.argv[0] + "\": executable file not found in $PATH",
                Errc::not_found);
  }

  Fd out_r, out_w, err_r, err_w;
  if (!open_pipe(out_r, out_w) || !open_pipe(err_r, err_w)) {
    return fail(os_error("pipe", "", errno));
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!spec.inherit_stdin) posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, err_w.get(), 2);
  if (!spec.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, spec.dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (spec.env) {
    for (const auto& e : *spec.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  pid_t pid = 0;
  int rc =
      posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), spec.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    return fail("fork/exec " + program + ": " + errno_text(rc),
                rc == ENOENT ? Errc::not_found : Errc::other);
  }
  out_w.reset();
  err_w.reset();

  std::stop_callback on_stop(stop, [pid] { ::kill(pid, SIGTERM); });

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
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(os_error("wait", "", errno));
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.exit_code = -1;
    result.signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace qv::base
