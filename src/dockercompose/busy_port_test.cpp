/*
 * Tests the taken-port parser and the /proc lookup. The first test runs findBusyPort over the
 * engines' three phrasings of a taken port plus an IPv6 listen line, then over errors that must
 * yield nothing. The second opens a real loopback socket and checks that portProcess names this
 * test's own process, but only once the socket listens.
 */
#include "dockercompose/busy_port.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qv::dockercompose {
namespace {

TEST(FindBusyPort, TheEnginesWordsForATakenPort) {
  struct Case {
    std::string error;
    std::string address;
    int port;
  };
  // The IPv6 case keeps the brackets in the address, because the address is everything before the
  // port's colon.
  const Case cases[] = {
      // Engine 20.10, another program holds it.
      {"Error response from daemon: driver failed programming external connectivity on endpoint "
       "qv-db-1 (daa6a634f0d0): Error starting userland proxy: listen tcp4 127.0.0.1:5432: bind: "
       "address already in use",
       "127.0.0.1", 5432},
      // Engine 28, another program holds it.
      {"Error response from daemon: failed to set up container networking: driver failed "
       "programming external connectivity on endpoint qv-lb-1 (bc7acf97): failed to bind host "
       "port for 0.0.0.0:443:10.232.2.2:443/tcp: address already in use",
       "0.0.0.0", 443},
      // Another container of the engine holds it.
      {"Error response from daemon: driver failed programming external connectivity on endpoint "
       "qv-lb-1 (0123abcd): Bind for 0.0.0.0:80 failed: port is already allocated",
       "0.0.0.0", 80},
      {"listen tcp6 [::1]:9000: bind: address already in use", "[::1]", 9000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto busy = findBusyPort(c.error);
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->address, c.address);
    EXPECT_EQ(busy->port, c.port);
  }
  // A non-numeric port ("http"), a port above 65535 and the empty string are rejected, just like
  // an unrelated error.
  for (std::string other : {"Error response from daemon: No such image: x:dev",
                            "listen tcp4 127.0.0.1:http: bind: address already in use",
                            "Bind for 0.0.0.0:99999 failed: port is already allocated", ""}) {
    EXPECT_FALSE(findBusyPort(other)) << other;
  }
}

TEST(PortProcess, NamesTheListeningProcess) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The zeroed sin_port asks the kernel for a free port, which getsockname then reads back.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  int port = ntohs(a.sin_port);
  // Bound but not listening: nobody holds it for a listener yet.
  EXPECT_EQ(portProcess(port), "");
  // Only after listen does the socket appear in /proc/net/tcp in state 0A, the only state
  // listeningInodes accepts.
  ASSERT_EQ(::listen(fd, 1), 0);
  auto holder = portProcess(port);
#ifdef __linux__
  // The socket's inode is found under /proc/<pid>/fd of this process, so the answer must start
  // with "process " and carry this test's pid. The check is Linux-only because it relies on /proc.
  EXPECT_EQ(holder.rfind("process ", 0), 0u) << holder;
  EXPECT_NE(holder.find(" (pid " + std::to_string(::getpid()) + ")"), std::string::npos) << holder;
#endif
  ::close(fd);
}

}  // namespace
}  // namespace qv::dockercompose
