#pragma once

#include "base/env.hpp"
#include "base/error.hpp"

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>

// How the process answers SIGINT and SIGTERM, and waits that a stop request can end.
namespace qv::base {

// The first SIGINT or SIGTERM asks the run to stop, so that work that must finish (a rollback,
// a clean-up) still does; any later one ends the process at once.
class InterruptCounter {
 public:
  enum class Action { stop, exit_now };
  Action received(int signal);
  // The exit status for the signal that ended the process at once: 128 + its number.
  static int exit_status(int signal) { return 128 + signal; }

 private:
  int seen_ = 0;
};

// Blocks SIGINT and SIGTERM in the calling thread (before any other thread starts, so every
// thread inherits it) and starts the thread that receives them. The first one requests a stop of
// `source`; a later one kills the children started as base::ChildProcess and exits with 128 plus
// the signal's number. `source` must live as long as the process.
void handle_interrupts(std::stop_source& source);

// Work for the moment a second interrupt ends the process, registered while an operation that
// leaves something behind runs (a private directory in a container, say). When the process is
// ended that way, every registered hook runs, each on its own thread, after the children are
// killed; the process exits when all have returned, or after kLastWordsLimit whatever they are
// doing. A hook's token fires shortly before that limit; it must not take the state lock or wait
// for the main thread, which is still running.
class LastWords {
 public:
  static constexpr std::chrono::milliseconds kLastWordsLimit{2000};
  using Hook = std::function<void(std::stop_token)>;
  explicit LastWords(Hook hook);
  ~LastWords();
  LastWords(const LastWords&) = delete;
  LastWords& operator=(const LastWords&) = delete;

 private:
  int id_;
};

// The children a second interrupt kills with the process.
void track_child(pid_t pid);
void untrack_child(pid_t pid);

// Sends the signal to the process and to every process below it, as far as the host shows them
// (/proc on Linux): a child such as `docker compose` does its work in a child of its own.
void signal_tree(pid_t pid, int sig);

// The error every operation returns when the run was asked to stop.
Error cancelled_error();

// Waits until `fd` is readable (or at its end), a stop is requested, or `timeout` passes.
// Errors: cancelled_error() on a stop; Errc::other "i/o timeout" when the time is up.
Result<> wait_readable(int fd, std::stop_token stop,
                       std::optional<std::chrono::milliseconds> timeout = std::nullopt);

}  // namespace qv::base

namespace qv::base {

// How long a network client waits for a peer to accept a connection, and then for its answer:
// what main set from the environment once at start (30 seconds until then).
std::chrono::seconds network_timeout();
// QV_NETWORK_TIMEOUT as `env` gives it, in whole seconds when it is a positive number, else 30
// seconds.
std::chrono::seconds network_timeout_in(const Getenv& env);
// Sets what network_timeout() answers; main calls it once, before any thread starts.
void set_network_timeout(std::chrono::seconds timeout);

}  // namespace qv::base
