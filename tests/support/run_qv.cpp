/*
 * Runs the qv binary or another program as a child process for tests. runQv and runProgram run it
 * to the end through base::run_process. RunningProgram spawns it on three pipes, with two pump
 * threads appending stdout and stderr under m_; waitFor polls those buffers every 20 ms and reaps
 * the child, and finish reaps or kills it. Both then call joinReaders, which raises quit_ so each
 * pump stops after a quiet 100 ms poll. Also here: the environment passed to children, the check
 * that guards removal of the qv stack, and file helpers.
 */
#include "tests/support/run_qv.hpp"

#include "base/files.hpp"
#include "base/process.hpp"
#include "base/spawn.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>

namespace qv::testing {

std::string describe(const RunResult& r) {
  return "exit " + std::to_string(r.code) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

std::string qvBinary() {
  // A non-empty QV_TEST_BINARY wins; next comes the build's QV_BINARY, and last the default build
  // path under QV_SOURCE_DIR.
  if (const char* b = std::getenv("QV_TEST_BINARY"); b && *b) return b;
#ifdef QV_BINARY
  return QV_BINARY;
#else
  return std::string(QV_SOURCE_DIR) + "/build/src/qv";
#endif
}

std::vector<std::string> childEnvironment(const RunOptions& options) {
  // The std::map sorts the list by name and keeps one value per name.
  std::map<std::string, std::string> env;
  for (const auto& kv : base::current_environment()) {
    auto eq = kv.find('=');
    // The split is at the first '=', so "A=b=c" gives A the value "b=c"; entries with no '=' are
    // dropped.
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Unsets come before sets, so a name in both lists ends up set.
  for (const auto& u : options.unset) env.erase(u);
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> list;
  for (const auto& [k, v] : env) list.push_back(k + "=" + v);
  return list;
}

RunResult runProgram(const std::vector<std::string>& argv, const RunOptions& options) {
  base::ProcessOptions process;
  process.argv = argv;
  process.env = childEnvironment(options);
  process.dir = options.dir;
  process.input = options.input;
  auto r = base::run_process(process);
  RunResult out;
  // If the process cannot be run, code stays -1 and err holds the reason.
  if (!r) {
    out.err = r.error().message();
    return out;
  }
  out.code = r->signal ? -1 : r->exit_code;
  out.out = std::move(r->out);
  out.err = std::move(r->err);
  return out;
}

RunResult runQv(const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> argv{qvBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram(argv, options);
}

TempDir::TempDir() {
  auto dir = base::TempDir::make("qv-test-");
  // A constructor cannot return an error, so a failed creation throws.
  if (!dir) throw std::runtime_error(dir.error().message());
  dir_ = std::move(*dir);
}

std::optional<std::string> stackEngineProblem() {
  const char* host = std::getenv("DOCKER_HOST");
  // DOCKER_HOST must be set, even when the engine is declared disposable.
  if (!host || !*host) {
    return "DOCKER_HOST is not set: start the private engine with scripts/test-engine start and "
           "source the file that scripts/test-engine env names";
  }
  const char* disposable = std::getenv("QV_TEST_DISPOSABLE_ENGINE");
  if (disposable && std::string(disposable) == "1") return std::nullopt;
  const char* dir = std::getenv("QV_TEST_ENGINE_DIR");
  if (!dir || !*dir || std::string(host) != "unix://" + std::string(dir) + "/docker.sock" ||
      !std::filesystem::exists(std::string(dir) + "/.qv-test-engine")) {
    return "DOCKER_HOST (" + std::string(host) +
           ") does not name the private test engine of QV_TEST_ENGINE_DIR; refusing to remove "
           "its qv stack (set QV_TEST_DISPOSABLE_ENGINE=1 if that engine is disposable)";
  }
  return std::nullopt;
}

bool requirePeers() {
  // Only the exact value "1" counts.
  const char* v = std::getenv("QV_REQUIRE_PEERS");
  return v && std::string(v) == "1";
}

std::string readFile(const std::string& path) {
  auto r = base::read_file(path);
  // A missing or unreadable file reads as empty, like an empty file.
  return r ? *r : std::string();
}

// Parent directories are made as needed; both results are ignored, so a failed write is seen only
// through the file's content.
void writeFile(const std::string& path, const std::string& content) {
  (void)base::make_dirs(base::dir_name(path), 0755);
  (void)base::write_file(path, content, 0644);
}

namespace {

// Reads until the end of the stream, or until `quit` is set and nothing more comes (a process the
// child left behind may hold the pipe open).
void pump(int fd, std::mutex& m, std::string& dst, const std::atomic<bool>& quit) {
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    // quit is honoured only after 100 ms with no data, so output that is still flowing is drained
    // first.
    if (r == 0) {
      if (quit) break;
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    // Zero means end of file: every holder of the write end has closed it.
    if (n <= 0) break;
    std::lock_guard lock(m);
    dst.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
}

}  // namespace

// The pipes are close-on-exec, so other programs the test starts do not inherit them. After the
// spawn, the parent closes the child's ends, so end of file arrives when the child side closes.
RunningProgram::RunningProgram(const std::vector<std::string>& argv, const RunOptions& options) {
  base::ProcessOptions process;
  process.argv = argv;
  process.env = childEnvironment(options);
  process.dir = options.dir;

  int in[2], out[2], err[2];
  // On failure pid_ stays -1 and started() is false.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    return;
  auto child = base::ChildProcess::spawn(process, in[0], out[1], err[1]);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (!child) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    return;
  }
  child_ = std::move(*child);
  pid_ = child_.pid();
  in_ = in[1];
  // The input is written before the readers start, in a single write call.
  if (!options.input.empty()) write(options.input);
  outReader_ = std::thread(pump, out[0], std::ref(m_), std::ref(out_), std::cref(quit_));
  errReader_ = std::thread(pump, err[0], std::ref(m_), std::ref(err_), std::cref(quit_));
}

// finish has already joined the readers; joinReaders then skips them as not joinable.
RunningProgram::~RunningProgram() {
  if (pid_ > 0 && !ended_) {
    ::kill(pid_, SIGKILL);
    (void)finish(std::chrono::seconds(5));
  }
  if (in_ >= 0) ::close(in_);
  joinReaders();
}

// try_wait reaps without blocking; ended_ keeps the child from being reaped twice.
bool RunningProgram::reapIfEnded() {
  base::ProcessResult result;
  if (!ended_ && child_.try_wait(result)) {
    ended_ = true;
    code_ = result.exit_code;
  }
  return ended_;
}

void RunningProgram::joinReaders() {
  // quit_ is raised first so that a descendant holding a pipe open cannot keep join waiting
  // forever.
  quit_ = true;
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
}

bool RunningProgram::waitFor(const std::string& text, bool onErr,
                             std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(m_);
      if ((onErr ? err_ : out_).find(text) != std::string::npos) return true;
    }
    // Once the child has ended, no more output will come after the readers drain, so one final
    // search decides.
    if (reapIfEnded()) {
      // Let the readers take the last output before the final look.
      joinReaders();
      std::lock_guard lock(m_);
      return (onErr ? err_ : out_).find(text) != std::string::npos;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool RunningProgram::waitForErr(const std::string& text, std::chrono::milliseconds timeout) {
  return waitFor(text, true, timeout);
}
bool RunningProgram::waitForOut(const std::string& text, std::chrono::milliseconds timeout) {
  return waitFor(text, false, timeout);
}

void RunningProgram::signal(int sig) {
  // Once the child is reaped, its pid may belong to another process, so it is not signalled.
  if (pid_ > 0 && !ended_) ::kill(pid_, sig);
}

void RunningProgram::write(const std::string& input) {
  // One write call whose result is ignored; a partial write is not retried.
  if (in_ >= 0) [[maybe_unused]]
    auto n = ::write(in_, input.data(), input.size());
}

void RunningProgram::closeInput() {
  if (in_ >= 0) ::close(in_);
  // -1 makes later writes and the destructor skip the descriptor.
  in_ = -1;
}

RunResult RunningProgram::finish(std::chrono::milliseconds timeout) {
  RunResult r;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ended_) {
    if (reapIfEnded()) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      // A child still running at the deadline is killed and reaped; code -2 marks the timeout.
      child_.kill_and_reap();
      ended_ = true;
      code_ = -2;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The readers are joined before the copy, so the result holds all the output.
  joinReaders();
  std::lock_guard lock(m_);
  r.code = code_;
  r.out = out_;
  r.err = err_;
  return r;
}

std::string RunningProgram::out() {
  std::lock_guard lock(m_);
  return out_;
}
std::string RunningProgram::err() {
  std::lock_guard lock(m_);
  return err_;
}

// The base class has to be built first, so the argv with the binary in front is made in an
// immediately called lambda.
RunningQv::RunningQv(const std::vector<std::string>& args, const RunOptions& options)
    : RunningProgram(
          [&] {
            std::vector<std::string> argv{qvBinary()};
            argv.insert(argv.end(), args.begin(), args.end());
            return argv;
          }(),
          options) {}

}  // namespace qv::testing
