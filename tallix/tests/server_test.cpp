// The sink's program as it runs in its image: listening, its health check, keep-alive,
// "100-continue", refusals on the wire, and a clean stop on SIGTERM. Loopback only.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

// Binds port 0 so the kernel picks a free loopback port, reads it back and closes the socket; the
// port only stays free if nothing else takes it before the server binds.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// The child gets only ADDR and the public base URL as its environment, so nothing from the test's
// own environment reaches it; pid stays -1 if the spawn fails.
pid_t spawn(const std::vector<std::string>& args, const std::string& addr) {
  std::vector<std::string> env = {"ADDR=" + addr, "TALLIX_PUBLIC_BASE_URL=https://sms.test/"};
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
  return pid;
}

// Turns the child's end into one number: its exit code, or 128 plus the signal that killed it.
int wait(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The healthcheck subcommand's exit code is the verdict: 0 while the server answers, 1 when
// nothing listens.
int healthcheck(const std::string& addr) {
  return wait(spawn({TALLIX_BINARY, "healthcheck"}, addr));
}

// Client socket whose buffer grows across readUntil calls until clear(); closed() records that the
// peer ended the stream.
class Connection {
 public:
  explicit Connection(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~Connection() { close(fd_); }
  void send(const std::string& data) {
    ASSERT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(data.size()));
  }
  // Reads until the text holds `want` or the peer closes or 5 s pass.
  std::string readUntil(const std::string& want) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (buffer_.find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) != 1) continue;
      char buf[4096];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      buffer_.append(buf, static_cast<size_t>(n));
    }
    return buffer_;
  }
  bool closed() const { return closed_; }
  void clear() { buffer_.clear(); }

 private:
  int fd_ = -1;
  std::string buffer_;
  bool closed_ = false;
};

TEST(SinkProgram, HealthCheckFollowsTheServerAndTheWireBehaves) {
  int port = freePort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(healthcheck(addr), 1) << "nothing listens yet";

  pid_t server = spawn({TALLIX_BINARY}, addr);
  int health = 1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls every 50 ms for up to 10 s, since the server needs time to start listening.
  while (health != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    health = healthcheck(addr);
  }
  EXPECT_EQ(health, 0) << "the check passes once the server answers";

  {
    // Two requests on one connection, the second waiting for "100 Continue" before its body.
    Connection c(port);
    std::string body = "To=%2B15551234567&From=%2B15005550006&Body=Hello%20there";
    // Both requests go in one write; the full 200 answer comes before the 100 Continue for the
    // second, which is why the JSON body and the interim line sit side by side.
    c.send(
        "GET /healthz HTTP/1.1\r\nHost: sms\r\n\r\n"
        "POST /2010-04-01/Accounts/AC1/Messages.json HTTP/1.1\r\nHost: sms\r\n"
        "Authorization: Basic YTpi\r\nExpect: 100-continue\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n");
    std::string got = c.readUntil("HTTP/1.1 100 Continue\r\n\r\n");
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
    EXPECT_NE(got.find("{\"status\":\"ok\"}HTTP/1.1 100 Continue\r\n\r\n"), std::string::npos)
        << got;
    c.clear();
    // The body is sent only once 100 Continue has arrived.
    c.send(body);
    got = c.readUntil("\"uri\"");
    EXPECT_EQ(got.rfind("HTTP/1.1 201 Created\r\n", 0), 0u) << got;
    EXPECT_NE(got.find("\"body\":\"Hello there\""), std::string::npos) << got;
    // The connection stays open after the 201, since neither request asked for close.
    EXPECT_FALSE(c.closed());
    // The page links from the public base URL, without its trailing slash.
    c.clear();
    c.send("GET / HTTP/1.1\r\nHost: sms\r\nConnection: close\r\n\r\n");
    got = c.readUntil("</html>\n");
    EXPECT_NE(got.find("href=\"https://sms.test/api/messages/SM"), std::string::npos) << got;
    EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos);
    // Waiting for text that never comes returns only when the server closes or 5 s pass.
    c.readUntil("never");
    EXPECT_TRUE(c.closed()) << "closed after Connection: close";
  }
  {
    // A head past the limit is refused and the connection closed.
    Connection c(port);
    // 20000 bytes in one header puts the head far past the server's limit.
    c.send("GET / HTTP/1.1\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n");
    std::string got = c.readUntil("never");
    EXPECT_EQ(got.rfind("HTTP/1.1 431 ", 0), 0u) << got.substr(0, 100);
    EXPECT_TRUE(c.closed());
  }
  {
    Connection c(port);
    c.send(
        "POST /2010-04-01/Accounts/AC1/Messages.json HTTP/1.1\r\nContent-Length: "
        "999999999\r\n\r\n");
    std::string got = c.readUntil("never");
    // The body is refused from its declared length alone, before any of it is sent.
    EXPECT_EQ(got.rfind("HTTP/1.1 413 ", 0), 0u) << got.substr(0, 100);
  }

  kill(server, SIGTERM);
  // SIGTERM must end the server with exit code 0, not by the signal, which wait would report as
  // 128 plus its number.
  EXPECT_EQ(wait(server), 0) << "SIGTERM stops the server cleanly";
  EXPECT_EQ(healthcheck(addr), 1) << "the check fails once the server is gone";
}

TEST(SinkProgram, RefusesAnAddressItCannotListenOn) {
  // An address with no host, a host with no port number given, a port past 65535, or an IPv6
  // address without brackets must make the program exit with status 2.
  for (std::string addr : {"8080", "nohost:80", ":99999", "::1:80"}) {
    EXPECT_EQ(wait(spawn({TALLIX_BINARY}, addr)), 2) << addr;
  }
}

}  // namespace
