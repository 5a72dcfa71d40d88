/*
 * Runs an HTTP/1.1 listener that accepts on one thread and serves each admitted connection on a
 * thread of its own, and also offers a client-side health probe. run() polls the listening socket
 * and the read end of the stop pipe. admit() counts live connections under mutex_ and answers 503
 * past the caps; otherwise it starts a thread running serveConnection(), which reads under
 * per-phase deadlines, passes each parsed Request to handle() and writes the Response. Finished
 * records stay in connections_ until reap() joins their threads. stop() or a signal writes to the
 * stop pipe, which wakes every poll; run() then drains until stopDeadline() and shuts the sockets
 * of any connections left.
 */
#include "server.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>

namespace tallix {

namespace {

// Bounds each poll of healthcheck() separately: the connect and every read wait may each take this
// long.
constexpr int kHealthTimeoutMs = 2'000;

// Closes its descriptor when it leaves scope, so the early returns in healthcheck() leak nothing;
// a negative fd from a failed socket() is left alone.
struct Socket {
  int fd = -1;
  explicit Socket(int f) : fd(f) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd >= 0) close(fd);
  }
};

// more: more bytes follow at once, so the kernel may wait for them before sending a packet.
bool sendAll(int fd, std::string_view data, bool more = false) {
  // Loops because send may take only part of the data. A result of zero, or any error but EINTR,
  // returns false; that includes EAGAIN on a non-blocking socket and an expired SO_SNDTIMEO.
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Fills addr for the address; false when the host is not a literal of either family.
bool socketAddress(const ListenAddress& a, sockaddr_storage& addr, socklen_t& len, bool forClient) {
  std::memset(&addr, 0, sizeof addr);
  std::string host = a.host;
  if (forClient && (host.empty() || host == "0.0.0.0")) host = "127.0.0.1";
  if (forClient && host == "::") host = "::1";
  if (host.empty()) host = "0.0.0.0";
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  // IPv4 is tried first, and IPv6 only when that parse fails; len tells the caller which layout
  // filled the zeroed storage.
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(a.port);
    len = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(a.port);
    len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

// The key is the address text without the port, so every connection from one host counts against
// maxConnectionsPerPeer.
std::string peerKey(const sockaddr_storage& peer) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (peer.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr, buf, sizeof buf);
  } else if (peer.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

int msUntil(std::chrono::steady_clock::time_point t) {
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t - std::chrono::steady_clock::now())
          .count();
  // Clamped to 0..60000 so it fits poll's int timeout. A deadline 90 s away gives 60000, and the
  // caller's loop simply polls again. A passed deadline gives 0, so poll returns at once and the
  // deadline check fires.
  return ms < 0 ? 0 : ms > 60'000 ? 60'000 : static_cast<int>(ms);
}

// The write end of the stop pipe of the server that serve() runs, for the signal handler.
std::atomic<int> signalPipe{-1};

// Writes one byte to the stop pipe, which wakes run()'s poll and every connection's poll; with
// signalPipe at -1 a signal does nothing.
void onSignal(int) {
  int fd = signalPipe.load();
  char c = 1;
  // Nothing to do when the pipe is full: one byte already says stop.
  if (fd >= 0) {
    [[maybe_unused]] auto n = write(fd, &c, 1);
  }
}

}  // namespace

// Splits at the last colon so that bracketed IPv6 hosts may contain colons: "[::1]:8080" gives
// host ::1 and port 8080, while an unbracketed "::1:80" is refused. ":8080" gives an empty host.
std::optional<ListenAddress> parseListenAddress(std::string_view addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;  // an IPv6 literal needs brackets
  }
  if (host == "localhost") host = "127.0.0.1";
  // At most five digits keeps value from overflowing; "99999" passes this check and is refused
  // below, as is port 0.
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  ListenAddress a{std::string(host), static_cast<uint16_t>(value)};
  sockaddr_storage ss;
  socklen_t len;
  // Only validates the host: any name other than localhost fails as a literal; the filled address
  // is discarded.
  if (!socketAddress(a, ss, len, false)) return std::nullopt;
  return a;
}

Server::Server(App& app, ServerOptions options) : app_(app), options_(options) {
  // Non-blocking so that a write to a full pipe by stop() or the signal handler returns instead of
  // blocking; on failure both ends are -1 and listen() refuses to start.
  if (pipe2(stopPipe_, O_CLOEXEC | O_NONBLOCK) != 0) stopPipe_[0] = stopPipe_[1] = -1;
}

Server::~Server() {
  // stop() comes first so that threads still serving wake and wind down; reap(true) then joins
  // them all before the pipe they poll is closed.
  stop();
  reap(true);
  if (listener_ >= 0) close(listener_);
  for (int fd : stopPipe_) {
    if (fd >= 0) close(fd);
  }
}

bool Server::listen(const ListenAddress& address) {
  // Without the stop pipe, run() could never be woken by stop().
  if (stopPipe_[0] < 0) {
    std::perror("tallix: pipe");
    return false;
  }
  sockaddr_storage addr;
  socklen_t len;
  socketAddress(address, addr, len, false);
  listener_ = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) {
    std::perror("tallix: socket");
    return false;
  }
  int one = 1;
  // Lets a restarted server bind while old connections on the port still linger in TIME_WAIT.
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listener_, 512) != 0) {
    std::fprintf(stderr, "tallix: cannot listen on %s:%u: %s\n", address.host.c_str(), address.port,
                 std::strerror(errno));
    return false;
  }
  sockaddr_storage bound{};
  socklen_t boundLen = sizeof bound;
  // Reads back the bound port, so a listen on port 0 reports the port the kernel chose.
  getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &boundLen);
  port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return true;
}

void Server::stop() {
  // The flag is set before the byte is written, so a woken thread sees it. Nothing ever reads the
  // byte, so the read end stays readable and every later poll on it returns at once.
  stopping_ = true;
  if (stopPipe_[1] >= 0) {
    char c = 1;
    [[maybe_unused]] auto n = write(stopPipe_[1], &c, 1);
  }
}

size_t Server::connections() const {
  std::lock_guard lock(mutex_);
  size_t open = 0;
  // Records that are done but not yet reaped are not counted.
  for (const auto& c : connections_) open += c->done ? 0 : 1;
  return open;
}

// Moves the chosen records out under the lock and joins them outside it, since each thread takes
// mutex_ in its last step. The splice keeps each Connection alive, and a thread still holds a raw
// pointer to it, until that thread is joined.
void Server::reap(bool all) {
  std::list<std::unique_ptr<Connection>> finished;
  {
    std::lock_guard lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (all || (*it)->done) {
        finished.splice(finished.end(), connections_, it++);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : finished) {
    if (c->thread.joinable()) c->thread.join();
  }
}

int Server::run() {
  for (;;) {
    pollfd p[2] = {{listener_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    // The one-second timeout lets finished connections be reaped even when nothing arrives.
    int ready = poll(p, 2, 1000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      std::perror("tallix: poll");
      stop();
      break;
    }
    reap(false);
    if (p[1].revents || stopping_) break;
    if (!(p[0].revents & POLLIN)) continue;
    sockaddr_storage peer{};
    socklen_t peerLen = sizeof peer;
    int fd = accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_CLOEXEC);
    // A failed accept is skipped and the loop polls again.
    if (fd < 0) continue;
    admit(fd, peerKey(peer));
  }
  std::fprintf(stderr, "tallix: stopping\n");
  // No new connections; running requests get until the drain deadline, then every socket is
  // shut, which ends any wait on it, and every thread is joined.
  close(listener_);
  listener_ = -1;
  // A little past the connections' own deadline, so that they answer 408 themselves first;
  // the shutdown is for those stuck in a send to a peer that reads nothing.
  auto deadline = stopDeadline() + std::chrono::milliseconds(250);
  {
    std::unique_lock lock(mutex_);
    // The predicate is checked again on each notify from a finishing thread, so the wait ends as
    // soon as the last connection is done.
    changed_.wait_until(lock, deadline, [this] {
      for (const auto& c : connections_) {
        if (!c->done) return false;
      }
      return true;
    });
    for (const auto& c : connections_) {
      // shutdown rather than close, because the thread still owns fd and closes it itself; the
      // shutdown makes its blocked recv or send return.
      if (!c->done) shutdown(c->fd, SHUT_RDWR);
    }
  }
  reap(true);
  return 0;
}

void Server::admit(int fd, const std::string& peer) {
  std::unique_lock lock(mutex_);
  // Only live records count. For example, with maxConnectionsPerPeer at 64 and 64 live connections
  // from one address, the 65th gets 503.
  size_t open = 0, fromPeer = 0;
  for (const auto& c : connections_) {
    if (c->done) continue;
    ++open;
    if (c->peer == peer) ++fromPeer;
  }
  if (open >= options_.maxConnections || fromPeer >= options_.maxConnectionsPerPeer) {
    lock.unlock();
    // The refusal must not block the accepting thread on a peer that reads nothing.
    int flags = fcntl(fd, F_GETFL);
    // Made non-blocking so that sendAll fails with EAGAIN rather than waiting on a full send
    // buffer.
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    Response busy{503, "text/plain; charset=utf-8", "too many connections\n", {}};
    sendAll(fd, serialize(busy, false));
    close(fd);
    return;
  }
  auto c = std::make_unique<Connection>();
  c->fd = fd;
  c->peer = peer;
  // The pointer stays valid because a record is destroyed only after reap() has joined its thread.
  Connection* raw = c.get();
  connections_.push_back(std::move(c));
  try {
    // The close, the done flag and the notify all happen under mutex_, so admit(), reap() and the
    // drain wait in run() see a consistent state.
    raw->thread = std::thread([this, raw] {
      serveConnection(raw->fd);
      std::lock_guard done(mutex_);
      close(raw->fd);
      raw->done = true;
      changed_.notify_all();
    });
  } catch (const std::exception&) {
    // A thread that cannot start leaves its record marked done, so the next reap drops it.
    close(fd);
    raw->done = true;
  }
}

// Serves requests on fd one after another until the peer closes, a deadline passes, a request
// fails to parse, keep-alive ends or the server stops; the thread's lambda closes fd.
void Server::serveConnection(int fd) {
  int one = 1;
  // Small answers leave without delay; each blocked send gives up after 10 s.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval sendTimeout{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
  RequestParser parser;
  char buf[16384];
  using steady = std::chrono::steady_clock;
  for (;;) {
    // The parser may already hold a complete pipelined request from the last read, in which case
    // no read happens.
    auto state = parser.state();
    bool sentContinue = false;
    // The deadlines of this request: the first byte within the idle time, the head within
    // headTimeout of it, the body within bodyTimeout of the head.
    auto waitStart = steady::now();
    steady::time_point headDeadline{}, bodyDeadline{};
    while (state == RequestParser::State::incomplete) {
      // Read once: a stop after this point still wakes the poll below through the stop pipe.
      bool stopping = stopping_;
      auto now = steady::now();
      steady::time_point deadline;
      if (parser.headComplete()) {
        // Each deadline is fixed when its phase is first seen, so bytes that trickle in do not
        // extend it. With headTimeout at 10 s, a head still open 10 s after that point gets 408.
        if (bodyDeadline == steady::time_point{}) bodyDeadline = now + options_.bodyTimeout;
        deadline = bodyDeadline;
      } else if (parser.started()) {
        if (headDeadline == steady::time_point{}) headDeadline = now + options_.headTimeout;
        deadline = headDeadline;
      } else {
        // A connection waiting for its next request ends at once when the server stops.
        if (stopping) return;
        deadline = waitStart + options_.idleTimeout;
      }
      if (stopping) deadline = std::min(deadline, stopDeadline());
      if (now >= deadline) {
        // Only a request that has begun gets 408; a silent idle connection is closed without an
        // answer.
        if (parser.started()) {
          Response late{408, "text/plain; charset=utf-8", "request timeout\n", {}};
          sendAll(fd, serialize(late, false));
        }
        return;
      }
      // Sent at most once per request, before the client sends the body.
      if (!sentContinue && parser.wantsContinue()) {
        if (!sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return;
        sentContinue = true;
      }
      pollfd p[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
      // Once stopping, only the socket is polled: the stop byte is never drained, so polling the
      // pipe too would return at once on every pass.
      int ready = poll(p, stopping ? 1 : 2, msUntil(deadline));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return;
      // A timeout or a wake by the pipe alone goes back to the top, where the deadlines and the
      // stop flag are checked again.
      if (ready == 0 || !(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      // Zero means the peer closed its side.
      if (n <= 0) return;
      state = parser.feed(std::string_view(buf, static_cast<size_t>(n)));
    }
    // A request that fails to parse is answered with the parser's status, and the connection then
    // ends.
    if (state == RequestParser::State::failed) {
      int status = parser.errorStatus();
      Response r{status, "text/plain; charset=utf-8", std::string(reasonPhrase(status)) + "\n", {}};
      sendAll(fd, serialize(r, false));
      return;
    }
    Request request = parser.take();
    Response response;
    try {
      // A throwing handler becomes a 500, so the connection thread carries on.
      response = handle(request, app_);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tallix: %s %s: %s\n", request.method.c_str(), request.path.c_str(),
                   e.what());
      response = Response{500, "text/plain; charset=utf-8", "internal error\n", {}};
    }
    // Once stopping, the answer closes the connection.
    bool keep = request.keepAlive() && !stopping_;
    // The head and the body go out separately, so that a large body is not copied once more.
    bool withBody = request.method != "HEAD" && response.status != 204;
    // When a body follows, the head is sent with the more flag so the two can share packets. A
    // failed send or the lack of keep-alive ends the connection.
    if (!sendAll(fd, serialize(response, keep, true), withBody) ||
        (withBody && !sendAll(fd, response.body)) || !keep) {
      return;
    }
  }
}

// Fixed by the first call, so run() and every connection thread share a single deadline,
// drainTimeout after that call; mutex_ guards the first set.
std::chrono::steady_clock::time_point Server::stopDeadline() {
  std::lock_guard lock(mutex_);
  if (stopDeadline_ == std::chrono::steady_clock::time_point{}) {
    stopDeadline_ = std::chrono::steady_clock::now() + options_.drainTimeout;
  }
  return stopDeadline_;
}

int serve(const ListenAddress& address, App& app) {
  Server server(app);
  if (!server.listen(address)) return 1;
  // Published before the handlers are installed, so the first signal they catch already reaches
  // this server.
  signalPipe = server.stopFd();
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // Covers writes made without MSG_NOSIGNAL.
  signal(SIGPIPE, SIG_IGN);
  std::fprintf(stderr, "tallix: listening on %s:%u, keeping the newest %zu messages\n",
               address.host.empty() ? "*" : address.host.c_str(), address.port,
               app.store.capacity());
  int status = server.run();
  // Cleared before the server's destructor closes the pipe, so a signal after run() returns writes
  // nowhere.
  signalPipe = -1;
  return status;
}

int healthcheck(const ListenAddress& address) {
  sockaddr_storage addr;
  socklen_t len;
  if (!socketAddress(address, addr, len, true)) return 1;
  // The non-blocking connect lets kHealthTimeoutMs bound the connect as well as each read.
  Socket sock(socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.fd < 0) return 1;
  if (connect(sock.fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 && errno != EINPROGRESS) {
    std::fprintf(stderr, "tallix healthcheck: connect: %s\n", std::strerror(errno));
    return 1;
  }
  pollfd p{sock.fd, POLLOUT, 0};
  int err = 0;
  socklen_t errLen = sizeof err;
  // After POLLOUT, SO_ERROR tells whether the connect itself succeeded.
  if (poll(&p, 1, kHealthTimeoutMs) != 1 ||
      getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &err, &errLen) != 0 || err != 0) {
    std::fprintf(stderr, "tallix healthcheck: connect: %s\n",
                 err ? std::strerror(err) : "timed out");
    return 1;
  }
  std::string_view request =
      "GET /healthz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  if (!sendAll(sock.fd, request)) return 1;
  std::string answer;
  char buf[512];
  // Reads until the status line's CRLF or 4096 bytes; nothing past the first line is used.
  while (answer.find("\r\n") == std::string::npos && answer.size() < 4096) {
    pollfd in{sock.fd, POLLIN, 0};
    if (poll(&in, 1, kHealthTimeoutMs) != 1) break;
    ssize_t n = recv(sock.fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  // Only the status line decides; any other answer, or none, fails.
  if (answer.starts_with("HTTP/1.1 200 ") || answer.starts_with("HTTP/1.0 200 ")) return 0;
  std::fprintf(stderr, "tallix healthcheck: unexpected answer: %.*s\n",
               static_cast<int>(answer.find("\r\n") == std::string::npos ? 0 : answer.find("\r\n")),
               answer.c_str());
  return 1;
}

}  // namespace tallix
