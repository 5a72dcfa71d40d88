#include "base/interrupt.hpp"

#include "base/fd.hpp"
#include "base/terminal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace qv::base {
namespace {

std::mutex gChildrenMutex;
std::set<pid_t>& children() {
  static std::set<pid_t> pids;
  return pids;
}

// Every process below the given ones, as far as /proc shows them (Linux); none elsewhere.
std::vector<pid_t> descendants(const std::set<pid_t>& roots) {
  std::map<pid_t, std::vector<pid_t>> below;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* e = ::readdir(proc)) {
      char* end = nullptr;
      long pid = std::strtol(e->d_name, &end, 10);
      if (pid <= 0 || !end || *end != '\0') continue;
      std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
      auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 1));
      std::string state;
      long ppid = 0;
      if (rest >> state >> ppid) below[static_cast<pid_t>(ppid)].push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
  }
  std::vector<pid_t> out;
  std::vector<pid_t> todo(roots.begin(), roots.end());
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    for (pid_t c : below[p]) {
      out.push_back(c);
      todo.push_back(c);
    }
  }
  return out;
}

// A child such as `docker compose` runs the real work in a child of its own: end them all, so
// that nothing goes on working after the process has ended.
void kill_children() {
  std::lock_guard lock(gChildrenMutex);
  auto below = descendants(children());
  for (pid_t pid : children()) ::kill(pid, SIGKILL);
  for (pid_t pid : below) ::kill(pid, SIGKILL);
}

std::mutex gLastWordsMutex;
std::map<int, std::shared_ptr<LastWords::Hook>>& lastWords() {
  static std::map<int, std::shared_ptr<LastWords::Hook>> hooks;
  return hooks;
}

// Runs every registered hook on a thread of its own and waits for them until the limit.
void say_last_words() {
  std::vector<std::shared_ptr<LastWords::Hook>> hooks;
  {
    std::lock_guard lock(gLastWordsMutex);
    for (const auto& [id, hook] : lastWords()) hooks.push_back(hook);
  }
  if (hooks.empty()) return;
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    size_t left = 0;
    std::stop_source limit;
  };
  auto shared = std::make_shared<Shared>();
  shared->left = hooks.size();
  for (auto& hook : hooks) {
    std::thread([shared, hook] {
      (*hook)(shared->limit.get_token());
      std::lock_guard lock(shared->m);
      --shared->left;
      shared->cv.notify_all();
    }).detach();
  }
  // The tokens fire a moment before the limit, so that a hook can still say what it left.
  constexpr auto kGrace = std::chrono::milliseconds(200);
  std::unique_lock lock(shared->m);
  auto done = [&] { return shared->left == 0; };
  if (shared->cv.wait_for(lock, LastWords::kLastWordsLimit - kGrace, done)) return;
  shared->limit.request_stop();
  shared->cv.wait_for(lock, kGrace, done);
}

}  // namespace

LastWords::LastWords(Hook hook) {
  static int next = 0;
  std::lock_guard lock(gLastWordsMutex);
  id_ = ++next;
  lastWords()[id_] = std::make_shared<Hook>(std::move(hook));
}

LastWords::~LastWords() {
  std::lock_guard lock(gLastWordsMutex);
  lastWords().erase(id_);
}

InterruptCounter::Action InterruptCounter::received(int) {
  return ++seen_ == 1 ? Action::stop : Action::exit_now;
}

void handle_interrupts(std::stop_source& source) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([&source, set] {
    InterruptCounter counter;
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0 || sig == 0) continue;
      if (counter.received(sig) == InterruptCounter::Action::exit_now) {
        kill_children();
        // A terminal left raw by an interactive session would stay unusable after the exit.
        restore_raw_terminal();
        say_last_words();
        ::_exit(InterruptCounter::exit_status(sig));
      }
      // Stop callbacks run in the thread that requests the stop and may block (a cancel request
      // to a peer that does not answer): never in this one, which must stay free for the next.
      std::thread([&source] { source.request_stop(); }).detach();
    }
  }).detach();
}

void signal_tree(pid_t pid, int sig) {
  auto below = descendants({pid});
  ::kill(pid, sig);
  for (pid_t p : below) ::kill(p, sig);
}

void track_child(pid_t pid) {
  std::lock_guard lock(gChildrenMutex);
  children().insert(pid);
}

void untrack_child(pid_t pid) {
  std::lock_guard lock(gChildrenMutex);
  children().erase(pid);
}

Error cancelled_error() {
  return Error("context canceled", Errc::cancelled);
}

Result<> wait_readable(int fd, std::stop_token stop,
                       std::optional<std::chrono::milliseconds> timeout) {
  auto wake = make_pipe();
  if (!wake) return fail(std::move(wake).error());
  int wake_w = wake->write.get();
  Result<> outcome;
  {
    std::stop_callback on_stop(stop, [wake_w] {
      char c = 0;
      [[maybe_unused]] auto n = ::write(wake_w, &c, 1);
    });
    auto deadline = timeout ? std::chrono::steady_clock::now() + *timeout
                            : std::chrono::steady_clock::time_point::max();
    for (;;) {
      int wait_ms = -1;
      if (timeout) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          outcome = fail("i/o timeout");
          break;
        }
        wait_ms = static_cast<int>(left.count());
      }
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake->read.get(), POLLIN, 0}};
      int r = ::poll(fds, 2, wait_ms);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        outcome = fail(os_error("poll", "", errno));
        break;
      }
      if (stop.stop_requested()) {
        outcome = fail(cancelled_error());
        break;
      }
      if (r > 0 && fds[0].revents != 0) break;
    }
  }
  return outcome;
}

}  // namespace qv::base

namespace qv::base {

namespace {
constexpr std::chrono::seconds kDefaultNetworkTimeout{30};
std::atomic<std::chrono::seconds::rep> networkTimeout{kDefaultNetworkTimeout.count()};
}  // namespace

std::chrono::seconds network_timeout() {
  return std::chrono::seconds(networkTimeout.load(std::memory_order_relaxed));
}

std::chrono::seconds network_timeout_in(const Getenv& env) {
  auto v = env("QV_NETWORK_TIMEOUT");
  if (v && !v->empty()) {
    char* end = nullptr;
    long n = std::strtol(v->c_str(), &end, 10);
    if (end && *end == '\0' && n > 0) return std::chrono::seconds(n);
  }
  return kDefaultNetworkTimeout;
}

void set_network_timeout(std::chrono::seconds timeout) {
  networkTimeout.store(timeout.count(), std::memory_order_relaxed);
}

}  // namespace qv::base
