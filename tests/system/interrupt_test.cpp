// Ctrl-C during `qv up` while Compose is busy: the stack file of this test holds a service that
// waits for a dependency whose health check never passes, so Compose's up never ends by itself;
// and Ctrl-C while up builds the SMS sink image.

#include "tests/support/run_qv.hpp"
#include "tests/support/stack.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using qv::testing::RunningQv;
using qv::testing::RunOptions;
using qv::testing::runProgram;
using qv::testing::RunResult;
using qv::testing::TempDir;
using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

const char* const kSlowStack =
    "services:\n"
    "  slowdep:\n"
    "    image: qv-test/standin-mail:local\n"
    "    entrypoint: [\"/bin/sleep\", \"600\"]\n"
    "    network_mode: none\n"
    "    healthcheck:\n"
    "      test: [\"CMD\", \"/bin/false\"]\n"
    "      interval: 1h\n"
    "  waiter:\n"
    "    image: qv-test/standin-mail:local\n"
    "    entrypoint: [\"/bin/sleep\", \"600\"]\n"
    "    network_mode: none\n"
    "    depends_on:\n"
    "      slowdep:\n"
    "        condition: service_healthy\n";

class UpInterrupted : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto problem = qv::testing::stackEngineProblem()) QV_PEER_MISSING(*problem);
    if (auto problem = qv::testing::missingImages({"qv-test/standin-mail:local"})) {
      QV_PEER_MISSING(*problem);
    }
    removeStack();
    std::filesystem::create_directories(dir_.file("qv"));
    qv::testing::writeFile(dir_.file("qv/compose.yml"), kSlowStack);
    opts_.env = {{"HOME", dir_.path()}, {"QV_HOME", dir_.file("qv")}};
    opts_.unset = {"XDG_CONFIG_HOME"};
    opts_.dir = dir_.path();
    cleanup_ = true;
  }
  void TearDown() override {
    if (cleanup_) removeStack();
  }
  void removeStack() { qv::testing::removeStack(neutral_.path()); }
  // Starts `qv up` and waits until Compose waits for the dependency.
  std::unique_ptr<RunningQv> busyUp() {
    auto qv = std::make_unique<RunningQv>(std::vector<std::string>{"up"}, opts_);
    EXPECT_TRUE(qv->waitForErr("Waiting", seconds(90))) << qv->err();
    return qv;
  }

  TempDir dir_, neutral_;
  RunOptions opts_;
  bool cleanup_ = false;
};

TEST_F(UpInterrupted, FirstSignalStopsComposeAndReportsTheFailure) {
  auto qv = busyUp();
  auto sent = Clock::now();
  qv->signal(SIGINT);
  auto r = qv->finish(seconds(60));
  EXPECT_LT(Clock::now() - sent, seconds(30));
  EXPECT_EQ(r.code, 1) << describe(r);
  EXPECT_EQ(r.err.find("Stack is up."), std::string::npos) << describe(r);
  // The waiting service was never started.
  auto started = runProgram({"docker", "ps", "--filter", "label=com.docker.compose.project=qv",
                             "--filter", "label=com.docker.compose.service=waiter", "-q"});
  EXPECT_EQ(started.out, "");
}

// The processes below `pid`, from ps.
std::vector<pid_t> descendants(pid_t pid) {
  auto ps = runProgram({"ps", "-e", "-o", "pid=,ppid="});
  std::multimap<pid_t, pid_t> children;
  std::istringstream in(ps.out);
  for (long p = 0, pp = 0; in >> p >> pp;)
    children.emplace(static_cast<pid_t>(pp), static_cast<pid_t>(p));
  std::vector<pid_t> out, todo{pid};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    for (auto [it, end] = children.equal_range(p); it != end; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

TEST_F(UpInterrupted, SecondSignalEndsQvAndComposeAtOnce) {
  auto qv = busyUp();
  // A Compose that does not react to the first interrupt: stopped, it cannot.
  auto below = descendants(qv->pid());
  ASSERT_FALSE(below.empty());
  for (pid_t p : below) ::kill(p, SIGSTOP);
  qv->signal(SIGINT);
  EXPECT_FALSE(qv->waitForErr("Error", std::chrono::milliseconds(800))) << qv->err();
  auto sent = Clock::now();
  qv->signal(SIGINT);
  auto r = qv->finish(seconds(20));
  EXPECT_LT(Clock::now() - sent, seconds(3));
  EXPECT_EQ(r.code, 130) << describe(r);
  // Compose went with it.
  auto deadline = Clock::now() + seconds(5);
  for (pid_t p : below) {
    while (::kill(p, 0) == 0 && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(::kill(p, 0), 0) << "process " << p << " outlived qv";
  }
}

// A stack whose only service runs the SMS sink image: with the image and the build cache gone,
// up compiles the sink, which takes long enough to be interrupted in the middle.
TEST_F(UpInterrupted, SignalDuringTheSinkBuildStopsItWithoutAnImage) {
  qv::testing::writeFile(dir_.file("qv/compose.yml"),
                         "services:\n"
                         "  sms:\n"
                         "    image: tallix:local\n"
                         "    network_mode: none\n");
  std::filesystem::create_directories(dir_.file("tmp"));
  opts_.env["TMPDIR"] = dir_.file("tmp");
  runProgram({"docker", "image", "rm", "-f", "tallix:local"});
  auto pruned = runProgram({"docker", "builder", "prune", "-af"});
  ASSERT_EQ(pruned.code, 0) << describe(pruned);

  RunningQv qv({"up"}, opts_);
  // The last step of the build stage is the compiler run.
  ASSERT_TRUE(qv.waitForErr("5/5", seconds(180))) << qv.err();
  auto sent = Clock::now();
  qv.signal(SIGINT);
  auto r = qv.finish(seconds(60));
  EXPECT_LT(Clock::now() - sent, seconds(30));
  EXPECT_EQ(r.code, 1) << describe(r);
  EXPECT_NE(r.err.find("building the SMS sink image tallix:local"), std::string::npos)
      << describe(r);
  EXPECT_EQ(r.err.find("Stack is up."), std::string::npos) << describe(r);
  auto image = runProgram({"docker", "image", "inspect", "tallix:local"});
  EXPECT_NE(image.code, 0) << "the interrupted build left an image\n" << describe(r);
  // The build context qv wrote is gone with it.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.file("tmp")));
}

}  // namespace
