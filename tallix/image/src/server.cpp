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

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <thread>

namespace tallix {

namespace {

constexpr size_t kMaxConnections = 256;
constexpr int kIdleTimeoutMs = 60'000;
constexpr int kHealthTimeoutMs = 2'000;

std::atomic<size_t> openConnections{0};
int stopPipe[2] = {-1, -1};

void onSignal(int) {
  char c = 1;
  // Nothing to do when the pipe is full: one byte already says stop.
  [[maybe_unused]] auto n = write(stopPipe[1], &c, 1);
}

struct Socket {
  int fd = -1;
  explicit Socket(int f) : fd(f) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd >= 0) close(fd);
  }
};

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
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

void serveConnection(int fd, App& app) {
  Socket sock(fd);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval sendTimeout{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
  RequestParser parser;
  char buf[16384];
  for (;;) {
    auto state = parser.state();
    bool sentContinue = false;
    while (state == RequestParser::State::incomplete) {
      if (!sentContinue && parser.wantsContinue()) {
        if (!sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return;
        sentContinue = true;
      }
      pollfd p{fd, POLLIN, 0};
      int ready = poll(&p, 1, kIdleTimeoutMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return;
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      state = parser.feed(std::string_view(buf, static_cast<size_t>(n)));
    }
    if (state == RequestParser::State::failed) {
      int status = parser.errorStatus();
      Response r{status, "text/plain; charset=utf-8", std::string(reasonPhrase(status)) + "\n", {}};
      sendAll(fd, serialize(r, false));
      return;
    }
    Request request = parser.take();
    Response response;
    try {
      response = handle(request, app);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tallix: %s %s: %s\n", request.method.c_str(), request.path.c_str(),
                   e.what());
      response = Response{500, "text/plain; charset=utf-8", "internal error\n", {}};
    }
    bool keep = request.keepAlive();
    if (!sendAll(fd, serialize(response, keep, request.method == "HEAD")) || !keep) return;
  }
}

}  // namespace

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
  if (!socketAddress(a, ss, len, false)) return std::nullopt;
  return a;
}

int serve(const ListenAddress& address, App& app) {
  if (pipe(stopPipe) != 0) {
    std::perror("tallix: pipe");
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  sockaddr_storage addr;
  socklen_t len;
  socketAddress(address, addr, len, false);
  Socket listener(socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.fd < 0) {
    std::perror("tallix: socket");
    return 1;
  }
  int one = 1;
  setsockopt(listener.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(listener.fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      listen(listener.fd, 512) != 0) {
    std::fprintf(stderr, "tallix: cannot listen on %s:%u: %s\n", address.host.c_str(), address.port,
                 std::strerror(errno));
    return 1;
  }
  std::fprintf(stderr, "tallix: listening on %s:%u, keeping the newest %zu messages\n",
               address.host.empty() ? "*" : address.host.c_str(), address.port,
               app.store.capacity());
  for (;;) {
    pollfd p[2] = {{listener.fd, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
    int ready = poll(p, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      std::perror("tallix: poll");
      return 1;
    }
    if (p[1].revents) {
      std::fprintf(stderr, "tallix: stopping\n");
      return 0;
    }
    int fd = accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (openConnections.load() >= kMaxConnections) {
      Response busy{503, "text/plain; charset=utf-8", "too many connections\n", {}};
      sendAll(fd, serialize(busy, false));
      close(fd);
      continue;
    }
    ++openConnections;
    try {
      std::thread([fd, &app] {
        serveConnection(fd, app);
        --openConnections;
      }).detach();
    } catch (const std::exception&) {
      --openConnections;
      close(fd);
    }
  }
}

int healthcheck(const ListenAddress& address) {
  sockaddr_storage addr;
  socklen_t len;
  if (!socketAddress(address, addr, len, true)) return 1;
  Socket sock(socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.fd < 0) return 1;
  if (connect(sock.fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 && errno != EINPROGRESS) {
    std::fprintf(stderr, "tallix healthcheck: connect: %s\n", std::strerror(errno));
    return 1;
  }
  pollfd p{sock.fd, POLLOUT, 0};
  int err = 0;
  socklen_t errLen = sizeof err;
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
  while (answer.find("\r\n") == std::string::npos && answer.size() < 4096) {
    pollfd in{sock.fd, POLLIN, 0};
    if (poll(&in, 1, kHealthTimeoutMs) != 1) break;
    ssize_t n = recv(sock.fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  if (answer.starts_with("HTTP/1.1 200 ") || answer.starts_with("HTTP/1.0 200 ")) return 0;
  std::fprintf(stderr, "tallix healthcheck: unexpected answer: %.*s\n",
               static_cast<int>(answer.find("\r\n") == std::string::npos ? 0 : answer.find("\r\n")),
               answer.c_str());
  return 1;
}

}  // namespace tallix
