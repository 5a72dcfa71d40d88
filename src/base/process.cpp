/*
 * Starts child processes with posix_spawn, tracks them for the interrupt handler, and collects
 * their status and output. spawn resolves the program on the child's own PATH, wires its three
 * standard streams, and resets its signal mask and dispositions. A ChildProcess holds the pid
 * until wait, try_wait or kill_and_reap reaps and untracks it. run_process makes the pipes and
 * spawns, closes the child's ends in the parent, then runs pump_pipes to feed input and drain both
 * outputs together before it waits.
 */
#include "base/process.hpp"

#include "base/fd.hpp"
#include "base/interrupt.hpp"
#include "base/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace qv::base {
namespace {

// Common signals get short names; any other uses strsignal's text.
std::string signal_name(int sig) {
  switch (sig) {
    case SIGKILL:
      return "killed";
    case SIGTERM:
      return "terminated";
    case SIGINT:
      return "interrupt";
    case SIGSEGV:
      return "segmentation fault";
    case SIGABRT:
      return "aborted";
    case SIGPIPE:
      return "broken pipe";
    case SIGHUP:
      return "hangup";
    default:
      return strsignal(sig);
  }
}

}  // namespace

std::string ProcessResult::status_text() const {
  // signal is non-zero only when a signal ended the child, and it takes precedence over exit_code.
  if (signal != 0) return "signal: " + signal_name(signal);
  return "exit status " + std::to_string(exit_code);
}

std::string find_executable(const std::string& name, const Getenv& env) {
  // A name containing a slash is used as given, and only if it is executable; PATH is not
  // searched.
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
  auto path = env("PATH");
  if (!path) return "";
  const std::string& p = *path;
  size_t i = 0;
  // i <= size lets a trailing colon yield a final empty entry, and an empty entry means ".": with
  // PATH "a::b" the search tries a, ., then b.
  while (i <= p.size()) {
    size_t j = p.find(':', i);
    if (j == std::string::npos) j = p.size();
    std::string dir = p.substr(i, j - i);
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + name;
    struct stat st;
    // Only regular executable files qualify, so a directory with execute bits is skipped.
    if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(cand.c_str(), X_OK) == 0) {
      return cand;
    }
    i = j + 1;
  }
  return "";
}

std::vector<std::string> current_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

Result<ChildProcess> ChildProcess::spawn(const ProcessOptions& options, int in_fd, int out_fd,
                                         int err_fd) {
  if (options.argv.empty()) return fail("exec: no command");
  // The child's own environment, the given one or the one it inherits, says where it is.
  std::string program = find_executable(options.argv[0], [&](const std::string& name) {
    const std::string prefix = name + "=";
    std::optional<std::string> found;
    auto look = [&](std::string_view entry) {
      if (entry.starts_with(prefix)) found = std::string(entry.substr(prefix.size()));
    };
    if (options.env) {
      for (const auto& e : *options.env) look(e);
    } else {
      for (char** e = environ; e && *e && !found; ++e) look(*e);
    }
    return found;
  });
  if (program.empty()) {
    return fail("exec: \"" + options.argv[0] + "\": executable file not found in $PATH",
                Errc::not_found);
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // kDevNull opens /dev/null as fd 0, a non-negative fd is duplicated onto 0, and any other value
  // leaves the parent's stdin.
  if (in_fd == kDevNull) {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  } else if (in_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
  }
  // stdout and stderr follow the same rule, and a merged run passes the same fd for both.
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  if (err_fd >= 0) posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  // The chdir happens in the child before exec, so the parent's working directory is untouched.
  if (!options.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.dir.c_str());
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Close-on-exec covers our own descriptors; this also covers those that libraries open
  // without it (the engine client's sockets among them): a child holds only 0, 1 and 2.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
#endif

  // A blocked mask or an ignored signal of ours would survive exec: children start clean.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Without this, the SIGINT and SIGTERM blocking done for the interrupt thread would pass to the
  // child. Resetting SIGPIPE lets a child that writes to a closed pipe die as usual.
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
  // posix_spawn takes non-const char pointers, and the strings stay owned by options for the whole
  // call.
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (options.env) {
    for (const auto& e : *options.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(),
                       options.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    // posix_spawn returns its error number rather than setting errno.
    return fail("fork/exec " + program + ": " + errno_text(rc),
                rc == ENOENT ? Errc::not_found : Errc::other);
  }
  // The child is tracked only after a successful spawn, so a second interrupt can kill it; reaping
  // untracks it.
  track_child(pid);
  return ChildProcess(pid);
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // Assigning over a live child kills and reaps it first, so no child is left without an owner.
    kill_and_reap();
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

void ChildProcess::reaped(int status, ProcessResult& result) {
  untrack_child(pid_);
  pid_ = -1;
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
    result.signal = 0;
  } else if (WIFSIGNALED(status)) {
    result.exit_code = -1;
    // exit_code is -1 whenever a signal ended the child.
    result.signal = WTERMSIG(status);
  }
}

Result<> ChildProcess::wait(ProcessResult& result) {
  if (pid_ <= 0) return fail("wait: no child");
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    // EINTR restarts the wait; any other failure returns with pid_ still set.
    if (errno != EINTR) return fail(os_error("wait", "", errno));
  }
  reaped(status, result);
  return {};
}

bool ChildProcess::try_wait(ProcessResult& result) {
  if (pid_ <= 0) return false;
  int status = 0;
  // A return of 0 (still running) and an error both count as not yet ended.
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
  reaped(status, result);
  return true;
}

void ChildProcess::kill_and_reap() {
  if (pid_ <= 0) return;
  // The whole tree is killed, then the direct child is reaped, so no zombie stays.
  signal_tree(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  untrack_child(pid_);
  pid_ = -1;
}

void pump_pipes(Fd in, std::string_view input, PumpOutput& out, PumpOutput& err) {
  size_t written = 0;
  // With empty input, the write end closes at once, so the child sees end of input immediately.
  if (in.valid() && input.empty()) in.reset();
  // Non-blocking, so a large write returns partly instead of stalling the pump while the outputs
  // fill up.
  if (in.valid()) ::fcntl(in.get(), F_SETFL, O_NONBLOCK);
  // Loops until all three ends are closed. Each poll lists only the open ones, and idx_in, idx_out
  // and idx_err are -1 for those left out.
  while (in.valid() || out.fd.valid() || err.fd.valid()) {
    pollfd fds[3];
    int n = 0;
    int idx_in = -1, idx_out = -1, idx_err = -1;
    if (in.valid()) {
      idx_in = n;
      fds[n++] = {in.get(), POLLOUT, 0};
    }
    if (out.fd.valid()) {
      idx_out = n;
      fds[n++] = {out.fd.get(), POLLIN, 0};
    }
    if (err.fd.valid()) {
      idx_err = n;
      fds[n++] = {err.fd.get(), POLLIN, 0};
    }
    // The poll has no timeout; a failure other than EINTR abandons the pump.
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    char buf[65536];
    auto drain = [&](int idx, PumpOutput& stream) {
      // POLLHUP and POLLERR also lead to a read, so that a read of 0 or an error detects the end
      // of the stream.
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t k = ::read(stream.fd.get(), buf, sizeof buf);
      if (k > 0) {
        if (stream.data) stream.data(std::string_view(buf, static_cast<size_t>(k)));
      } else if (k == 0 || errno != EINTR) {
        stream.fd.reset();
        if (stream.end) stream.end();
      }
    };
    drain(idx_out, out);
    drain(idx_err, err);
    if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t k = ::write(in.get(), input.data() + written, input.size() - written);
      if (k > 0) written += static_cast<size_t>(k);
      // EAGAIN waits for the next POLLOUT, and the write end closes once everything is written,
      // which signals end of input to the child.
      if ((k < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) in.reset();
    }
  }
}

Result<ProcessResult> run_process(const ProcessOptions& options, std::stop_token stop) {
  Pipe in, out, err;
  // Pipes are made only for the streams that need them, and stderr gets none when it is merged
  // into stdout.
  for (auto [wanted, pipe] :
       {std::pair{options.input.has_value(), &in}, std::pair{options.capture_stdout, &out},
        std::pair{options.capture_stderr && !options.merge_stderr, &err}}) {
    if (!wanted) continue;
    auto made = make_pipe();
    if (!made) return fail(std::move(made).error());
    *pipe = std::move(*made);
  }
  // stdin uses the given input first, then the parent's stdin if inherit_stdin is set, else
  // /dev/null.
  int in_fd = options.input ? in.read.get() : (options.inherit_stdin ? kInherit : kDevNull);
  int out_fd = options.capture_stdout ? out.write.get() : kInherit;
  int err_fd = !options.capture_stderr ? kInherit
                                       : (options.merge_stderr ? out.write.get() : err.write.get());
  auto child = ChildProcess::spawn(options, in_fd, out_fd, err_fd);
  if (!child) return fail(std::move(child).error());
  // The parent closes the child's ends, so its reads reach end of stream when the child exits.
  in.read.reset();
  out.write.reset();
  err.write.reset();

  // A stop sends SIGTERM to the child's tree; the callback is removed when on_stop goes out of
  // scope.
  std::stop_callback on_stop(stop, [pid = child->pid()] { signal_tree(pid, SIGTERM); });
  ProcessResult result;
  // A pipe that was never made gives an invalid Fd, which pump_pipes skips from the start.
  PumpOutput outStream{std::move(out.read),
                       [&result](std::string_view chunk) { result.out.append(chunk); }, nullptr};
  PumpOutput errStream{std::move(err.read),
                       [&result](std::string_view chunk) { result.err.append(chunk); }, nullptr};
  std::string_view input = options.input ? std::string_view(*options.input) : std::string_view();
  pump_pipes(std::move(in.write), input, outStream, errStream);
  // The wait comes after the pump, so all output has been read before the status is taken.
  if (auto ok = child->wait(result); !ok) return fail(std::move(ok).error());
  return result;
}

}  // namespace qv::base
