/*
 * Runs the qv binary with stdin, stdout and stderr on pipes so a test can talk to it while it
 * runs. Two pump threads append output to out_ and err_ under m_. waitFor polls those strings
 * every 20 ms and reaps with waitpid(WNOHANG). finish reaps the child or kills it at the deadline,
 * then joinReaders raises quit_ so each pump leaves after 100 ms without data, and the strings are
 * returned. The environment is built inline from the current one, options.unset and options.env,
 * in that order.
 */
#include "tests/support/running_qv.hpp"

#include "base/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>

namespace qv::testing {
namespace {

// Reads until the end of the stream, or until `quit` is set and nothing more comes (a process the
// child left behind may hold the pipe open).
void pump(int fd, std::mutex& m, std::string& dst, const std::atomic<bool>& quit) {
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    // quit is honoured only after a quiet 100 ms, so output that is still flowing is read first.
    if (r == 0) {
      if (quit) break;
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    std::lock_guard lock(m);
    dst.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
}

}  // namespace

RunningQv::RunningQv(const std::vector<std::string>& args, const RunOptions& options) {
  base::ProcessOptions process;
  process.argv = {qvBinary()};
  process.argv.insert(process.argv.end(), args.begin(), args.end());
  // The map keeps one value per name; a name that is both unset and set ends up set.
  std::map<std::string, std::string> env;
  for (const auto& kv : base::current_environment()) {
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& u : options.unset) env.erase(u);
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> list;
  for (const auto& [k, v] : env) list.push_back(k + "=" + v);
  process.env = list;
  process.dir = options.dir;

  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    return;
  // On failure the parent closes its own ends too, and pid_ stays -1.
  auto pid = base::spawn_child(process, in[0], out[1], err[1]);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (!pid) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    return;
  }
  pid_ = *pid;
  in_ = in[1];
  // The input goes out before the readers start, in one unchecked write.
  if (!options.input.empty()) write(options.input);
  outReader_ = std::thread(pump, out[0], std::ref(m_), std::ref(out_), std::cref(quit_));
  errReader_ = std::thread(pump, err[0], std::ref(m_), std::ref(err_), std::cref(quit_));
}

// finish reaps the child and joins the readers; the later join skips threads that are no longer
// joinable.
RunningQv::~RunningQv() {
  if (pid_ > 0 && !ended_) {
    ::kill(pid_, SIGKILL);
    (void)finish(std::chrono::seconds(5));
  }
  if (in_ >= 0) ::close(in_);
  joinReaders();
}

void RunningQv::joinReaders() {
  // Raised before joining so that a pipe held open by a descendant cannot block the join.
  quit_ = true;
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
}

bool RunningQv::waitFor(const std::string& text, bool onErr, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(m_);
      if ((onErr ? err_ : out_).find(text) != std::string::npos) return true;
    }
    int status = 0;
    // ended_ keeps a reaped pid from being waited for again. A signal death records -1.
    if (!ended_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      ended_ = true;
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // After the end, the readers are drained and one last search decides.
    if (ended_) {
      // Let the readers take the last output before the final look.
      joinReaders();
      std::lock_guard lock(m_);
      return (onErr ? err_ : out_).find(text) != std::string::npos;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool RunningQv::waitForErr(const std::string& text, std::chrono::milliseconds timeout) {
  return waitFor(text, true, timeout);
}
bool RunningQv::waitForOut(const std::string& text, std::chrono::milliseconds timeout) {
  return waitFor(text, false, timeout);
}

void RunningQv::signal(int sig) {
  // A reaped pid may already belong to another process, so it is not signalled.
  if (pid_ > 0 && !ended_) ::kill(pid_, sig);
}

void RunningQv::write(const std::string& input) {
  // A partial write is not retried.
  if (in_ >= 0) [[maybe_unused]]
    auto n = ::write(in_, input.data(), input.size());
}

RunResult RunningQv::finish(std::chrono::milliseconds timeout) {
  RunResult r;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ended_) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      ended_ = true;
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    // Killed at the deadline and reaped with a blocking wait; code -2 marks the timeout.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      ended_ = true;
      code_ = -2;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Joining first ensures the returned strings hold all the output.
  joinReaders();
  std::lock_guard lock(m_);
  r.code = code_;
  r.out = out_;
  r.err = err_;
  return r;
}

std::string RunningQv::out() {
  std::lock_guard lock(m_);
  return out_;
}
std::string RunningQv::err() {
  std::lock_guard lock(m_);
  return err_;
}

}  // namespace qv::testing
