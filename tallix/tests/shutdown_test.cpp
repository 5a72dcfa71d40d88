// The server in-process on loopback: a stop with requests in flight ends only after every
// connection thread is joined (so the store and the app can go right after, which the
// sanitizer build checks), and the deadlines and the per-address cap keep slow or greedy
// clients from taking the server.
#include "loopback.hpp"
#include "server.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

namespace tallix {
namespace {

using testing::connectTo;
using testing::readUntil;
using testing::sendText;

std::string hex() {
  return std::string(32, 'a');
}

// Waits (at most 10 s) until the server holds n open connections.
bool waitForConnections(const Server& s, size_t n) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (s.connections() != n && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return s.connections() == n;
}

TEST(Shutdown, FinishesRunningRequestsAndJoinsEveryThreadBeforeReturning) {
  auto store = std::make_unique<Store>(10);
  std::unique_ptr<App> app(new App{*store, "", [] { return Clock::now(); }, hex});
  ServerOptions options;
  options.drainTimeout = std::chrono::milliseconds(3000);
  auto server = std::make_unique<Server>(*app, options);
  ASSERT_TRUE(server->listen({"127.0.0.1", 0}));
  auto running = std::async(std::launch::async, [&] { return server->run(); });

  int idle = connectTo(server->port());
  int inFlight = connectTo(server->port());
  int stalled = connectTo(server->port());
  ASSERT_GE(idle, 0);
  ASSERT_GE(inFlight, 0);
  ASSERT_GE(stalled, 0);
  // A keep-alive request answered before the stop.
  sendText(idle, "GET /healthz HTTP/1.1\r\n\r\n");
  ASSERT_NE(readUntil(idle, "{\"status\":\"ok\"}").find("200 OK"), std::string::npos);
  // Two requests in flight: the server has read their heads when it asks for their bodies.
  std::string body = "To=%2B1555&From=%2B1500&Body=late";
  for (int fd : {inFlight, stalled}) {
    sendText(fd,
             "POST /2010-04-01/Accounts/AC1/Messages.json HTTP/1.1\r\nAuthorization: Basic "
             "YTpi\r\nExpect: 100-continue\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n");
    ASSERT_NE(readUntil(fd, "100 Continue\r\n\r\n").find("100 Continue"), std::string::npos);
  }
  ASSERT_TRUE(waitForConnections(*server, 3));

  auto stopped = std::chrono::steady_clock::now();
  server->stop();
  // The idle connection is closed at once.
  bool idleClosed = false;
  EXPECT_EQ(readUntil(idle, "never", &idleClosed), "");
  EXPECT_TRUE(idleClosed);
  // The request in flight still completes, and its answer closes the connection.
  sendText(inFlight, body);
  bool inFlightClosed = false;
  std::string answer = readUntil(inFlight, "never", &inFlightClosed);
  EXPECT_EQ(answer.rfind("HTTP/1.1 201 Created\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
  EXPECT_TRUE(inFlightClosed);

  // run() returns once the stalled request is cut at the drain deadline, with no thread left.
  ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(running.get(), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - stopped, options.drainTimeout);
  EXPECT_EQ(server->connections(), 0u);
  EXPECT_EQ(store->size(), 1u);
  // Everything the threads used goes now; a thread still running would touch freed memory.
  server.reset();
  app.reset();
  store.reset();
  bool stalledClosed = false;
  std::string cut = readUntil(stalled, "never", &stalledClosed);
  EXPECT_EQ(cut.rfind("HTTP/1.1 408 ", 0), 0u) << "[" << cut << "]";
  EXPECT_TRUE(stalledClosed);
  for (int fd : {idle, inFlight, stalled}) close(fd);
  EXPECT_LT(connectTo(0), 0);
}

TEST(Limits, SlowClientsAreCutAndOneAddressCannotTakeEveryConnection) {
  Store store(10);
  App app{store, "", [] { return Clock::now(); }, hex};
  ServerOptions options;
  options.headTimeout = std::chrono::milliseconds(300);
  options.bodyTimeout = std::chrono::milliseconds(300);
  options.maxConnectionsPerPeer = 2;
  Server server(app, options);
  ASSERT_TRUE(server.listen({"127.0.0.1", 0}));
  auto running = std::async(std::launch::async, [&] { return server.run(); });

  {
    // A head or a body that does not arrive in time is answered 408 and closed, however
    // steadily its bytes trickle.
    int slowHead = connectTo(server.port());
    int slowBody = connectTo(server.port());
    sendText(slowBody, "POST /api/messages HTTP/1.1\r\nContent-Length: 10\r\n\r\nab");
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
    std::string head = "GET /healthz HTTP/1.1\r\nX-Slow: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
    for (char c : head) {
      if (std::chrono::steady_clock::now() > until) break;
      sendText(slowHead, std::string(1, c));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (int fd : {slowHead, slowBody}) {
      bool closed = false;
      std::string got = readUntil(fd, "never", &closed);
      EXPECT_EQ(got.rfind("HTTP/1.1 408 ", 0), 0u) << got;
      EXPECT_TRUE(closed);
      close(fd);
    }
  }
  ASSERT_TRUE(waitForConnections(server, 0));
  {
    int a = connectTo(server.port());
    int b = connectTo(server.port());
    ASSERT_TRUE(waitForConnections(server, 2));
    int third = connectTo(server.port());
    std::string refused = readUntil(third, "never");
    EXPECT_EQ(refused.rfind("HTTP/1.1 503 ", 0), 0u) << refused;
    // Another address is served as usual.
    int other = connectTo(server.port(), "127.0.0.2");
    ASSERT_GE(other, 0);
    sendText(other, "GET /healthz HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(readUntil(other, "never").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    for (int fd : {a, b, third, other}) close(fd);
  }
  server.stop();
  EXPECT_EQ(running.get(), 0);
}

}  // namespace
}  // namespace tallix
