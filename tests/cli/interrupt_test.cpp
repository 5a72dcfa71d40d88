// Ctrl-C and SIGTERM sent to the built qv while it waits: at a prompt, for the state lock, on a
// peer that never answers.
#include "base/files.hpp"
#include "tests/support/run_qv.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

namespace qv::testing {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// A loopback port whose listener takes connections into its backlog and never answers them.
class SilentPeer {
 public:
  SilentPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    address_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  ~SilentPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  const std::string& address() const { return address_; }
  // Waits until a client's connection waits in the backlog: the client is past its start and
  // blocked on this peer.
  bool waitForConnection(std::chrono::milliseconds timeout = seconds(20)) const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
  }

 private:
  int fd_ = -1;
  std::string address_;
};

// Waits until the process has `path` open: it is past its start and at the file.
bool waitForOpenFile(pid_t pid, const std::string& path, std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  do {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(fds, ec)) {
      std::error_code linkError;
      if (std::filesystem::read_symlink(entry.path(), linkError) == path) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (Clock::now() < end);
  return false;
}

class Interrupt : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::make_dirs(home(), 0755).has_value());
    // Every command here that reaches a peer must reach only the ones the test made.
    opts_.env = {{"QV_HOME", home()},
                 {"HOME", dir_.path()},
                 {"QV_POSTGRES_ADDR", "127.0.0.1:9"},
                 {"QV_MINIO_ADDR", "127.0.0.1:9"},
                 {"DOCKER_HOST", "unix://" + dir_.file("no-engine.sock")}};
    installed();
  }
  std::string home() const { return dir_.path() + "/qv"; }
  void installed() { writeFile(home() + "/compose.yml", "services: {}\n"); }

  TempDir dir_;
  RunOptions opts_;
};

TEST_F(Interrupt, SignalAtAConfirmationPromptEndsItAndChangesNothing) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    RunningQv qv({"down", "--volumes"}, opts_);
    ASSERT_TRUE(qv.waitForErr("Type 'yes' to confirm: ")) << qv.err();
    auto sent = Clock::now();
    qv.signal(sig);
    auto r = qv.finish();
    EXPECT_LT(Clock::now() - sent, seconds(5));
    EXPECT_EQ(r.code, 1);
    // The prompt's line is ended before the error.
    EXPECT_NE(
        r.err.find("Type 'yes' to confirm: \nError: reading confirmation: context canceled\n"),
        std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("Aborted."), std::string::npos);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(Interrupt, WaitingForTheStateLockEndsOnTheFirstSignal) {
  // Another process holds the lock: this test.
  int fd = ::open((home() + "/state.json.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);

  RunningQv qv({"db", "create", "shop"}, opts_);
  ASSERT_TRUE(qv.started());
  ASSERT_TRUE(waitForOpenFile(qv.pid(), home() + "/state.json.lock", seconds(20)));
  // Still waiting after a while: it neither fails nor goes on while the lock is held.
  EXPECT_FALSE(qv.waitForErr("Error", std::chrono::milliseconds(700)));
  auto sent = Clock::now();
  qv.signal(SIGINT);
  auto r = qv.finish();
  EXPECT_LT(Clock::now() - sent, seconds(5));
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("reading state: acquiring state lock: acquiring flock: context canceled\n"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(base::exists(home() + "/state.json").value_or(true));

  // Released, the lock is taken at once: the command goes on to the (absent) server.
  ::close(fd);
  auto after = runQv({"db", "create", "shop"}, opts_);
  EXPECT_EQ(after.code, 1);
  EXPECT_NE(after.err.find("couldn't connect to postgres"), std::string::npos) << after.err;
}

TEST_F(Interrupt, SecondSignalEndsTheRunAtOnceWith130) {
  // The administrator connection to a server that never answers waits for its time limit after
  // the first Ctrl-C; the second one does not wait.
  SilentPeer peer;
  ASSERT_FALSE(peer.address().empty());
  opts_.env["QV_POSTGRES_ADDR"] = peer.address();
  opts_.env["QV_NETWORK_TIMEOUT"] = "60";
  RunningQv qv({"db", "create", "shop"}, opts_);
  ASSERT_TRUE(qv.started());
  ASSERT_TRUE(peer.waitForConnection());
  EXPECT_FALSE(qv.waitForErr("Error", std::chrono::milliseconds(700)));
  qv.signal(SIGINT);
  EXPECT_FALSE(qv.waitForErr("Error", std::chrono::milliseconds(500)));
  auto sent = Clock::now();
  qv.signal(SIGINT);
  auto r = qv.finish(seconds(10));
  EXPECT_LT(Clock::now() - sent, seconds(3));
  EXPECT_EQ(r.code, 130);
}

TEST_F(Interrupt, PeersThatNeverAnswerGiveAnErrorNamingTheirAddress) {
  SilentPeer peer;
  ASSERT_FALSE(peer.address().empty());
  opts_.env["QV_NETWORK_TIMEOUT"] = "2";
  struct Case {
    std::vector<std::string> args;
    std::string setting;
    std::string error;
  };
  const Case cases[] = {
      {{"bucket", "create", "media"},
       "QV_MINIO_ADDR",
       "checking bucket existence: HEAD http://" + peer.address() + "/media: " + peer.address() +
           " did not answer within 2s\n"},
      {{"bucket", "rm", "media", "--yes"},
       "QV_MINIO_ADDR",
       "checking bucket existence: HEAD http://" + peer.address() + "/media: " + peer.address() +
           " did not answer within 2s\n"},
      {{"db", "create", "shop"},
       "QV_POSTGRES_ADDR",
       "connection to server at \"127.0.0.1\", port " +
           peer.address().substr(peer.address().find(':') + 1) + " failed: timeout expired\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    RunOptions o = opts_;
    o.env[c.setting] = peer.address();
    auto started = Clock::now();
    RunningQv qv(c.args, o);
    auto r = qv.finish(seconds(20));
    EXPECT_LT(Clock::now() - started, seconds(10));
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
}

TEST_F(Interrupt, BucketCommandOnASilentPeerEndsOnTheFirstSignal) {
  SilentPeer peer;
  ASSERT_FALSE(peer.address().empty());
  opts_.env["QV_MINIO_ADDR"] = peer.address();
  RunningQv qv({"bucket", "create", "media"}, opts_);
  ASSERT_TRUE(qv.started());
  ASSERT_TRUE(peer.waitForConnection());
  EXPECT_FALSE(qv.waitForErr("Error", std::chrono::milliseconds(700)));
  auto sent = Clock::now();
  qv.signal(SIGINT);
  auto r = qv.finish();
  EXPECT_LT(Clock::now() - sent, seconds(5));
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("checking bucket existence: HEAD http://" + peer.address() +
                       "/media: context canceled\n"),
            std::string::npos)
      << r.err;
  // Nothing was recorded.
  EXPECT_EQ(readFile(home() + "/state.json").find("media"), std::string::npos);
}

}  // namespace
}  // namespace qv::testing
