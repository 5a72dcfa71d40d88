#pragma once

#include "app.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

// The listening side: one thread per connection, keep-alive, deadlines for each request, a cap
// on connections in all and per peer address, and a stop that waits for running requests.
namespace tallix {

struct ListenAddress {
  std::string host;  // an IPv4 or IPv6 literal; empty: every interface
  uint16_t port = 0;
};

// Reads ":8080", "127.0.0.1:8080" or "[::1]:8080".
std::optional<ListenAddress> parseListenAddress(std::string_view addr);

struct ServerOptions {
  size_t maxConnections = 1024;
  // One address cannot take every connection: past this many it is answered 503.
  size_t maxConnectionsPerPeer = 64;
  std::chrono::milliseconds idleTimeout{60'000};  // for the first byte of a request
  std::chrono::milliseconds headTimeout{10'000};  // from its first byte to the end of the head
  std::chrono::milliseconds bodyTimeout{30'000};  // from the end of the head to the end of the body
  std::chrono::milliseconds drainTimeout{5'000};  // on stop: for the requests already running
};

class Server {
 public:
  explicit Server(App& app, ServerOptions options = {});
  // Stops and joins every connection thread.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; false, with the reason on standard error, when it cannot.
  bool listen(const ListenAddress& address);
  uint16_t port() const { return port_; }
  // Accepts and serves until stop(). Then it takes no new connection, closes idle ones, lets
  // running requests finish until drainTimeout, shuts the sockets of the rest and returns once
  // every connection thread has ended. Returns the exit status.
  int run();
  // Asks run() to stop; callable from any thread.
  void stop();
  // The pipe whose write end stop() writes to; a signal handler may write one byte to it.
  int stopFd() const { return stopPipe_[1]; }
  // Connections open right now.
  size_t connections() const;

 private:
  struct Connection {
    int fd = -1;
    std::string peer;
    std::thread thread;
    bool done = false;  // under mutex_
  };
  void admit(int fd, const std::string& peer);
  void serveConnection(int fd);
  void reap(bool all);
  std::chrono::steady_clock::time_point stopDeadline();

  App& app_;
  ServerOptions options_;
  int listener_ = -1;
  uint16_t port_ = 0;
  int stopPipe_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::list<std::unique_ptr<Connection>> connections_;
  std::chrono::steady_clock::time_point stopDeadline_{};
};

// Serves until SIGTERM or SIGINT; returns the exit status. Prints why it could not listen.
int serve(const ListenAddress& address, App& app);

// Asks the server at that address for /healthz: 0 when it answers 200, 1 otherwise.
int healthcheck(const ListenAddress& address);

}  // namespace tallix
