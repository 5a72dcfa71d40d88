/*
 * Tests the interrupt machinery from the outside. It checks the counter's two answers and the exit
 * status it derives, and wait_readable ending on input, on a stop, or at its timeout. It checks
 * that a LineReader is ended by a stop, and that the last-words hooks run inside a death test that
 * sends itself two SIGINTs. It also checks how the network timeout is read from an environment
 * built from a map and set for the run.
 */
#include "base/interrupt.hpp"

#include "base/line_reader.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>

namespace qv::base {
namespace {

using namespace std::chrono_literals;

TEST(InterruptCounter, FirstSignalStopsAndAnyLaterOneEndsTheProcess) {
  using A = InterruptCounter::Action;
  // Each case is a sequence of signals fed in order to a fresh counter, with the action expected
  // for each; only the first signal, of either kind, gives stop.
  struct Case {
    std::vector<int> signals;
    std::vector<A> actions;
  };
  const Case cases[] = {
      {{SIGINT, SIGINT, SIGINT}, {A::stop, A::exit_now, A::exit_now}},
      {{SIGTERM, SIGINT}, {A::stop, A::exit_now}},
      {{SIGINT, SIGTERM}, {A::stop, A::exit_now}},
  };
  for (const auto& c : cases) {
    InterruptCounter counter;
    for (size_t i = 0; i < c.signals.size(); ++i)
      EXPECT_EQ(counter.received(c.signals[i]), c.actions[i]) << i;
  }
  // 128 + SIGINT (2) = 130 and 128 + SIGTERM (15) = 143.
  EXPECT_EQ(InterruptCounter::exit_status(SIGINT), 130);
  EXPECT_EQ(InterruptCounter::exit_status(SIGTERM), 143);
}

// A pipe whose write end the test keeps, so reads wait.
struct OpenPipe {
  // Both ends start at -1 and are overwritten only by pipe(); the destructor closes whatever they
  // hold.
  int r = -1, w = -1;
  OpenPipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    r = fds[0];
    w = fds[1];
  }
  ~OpenPipe() {
    ::close(r);
    ::close(w);
  }
};

TEST(WaitReadable, EndsOnInputOnStopOrWhenTheTimeIsUp) {
  OpenPipe p;
  // The write end stays open and nothing is written, so only the 30 ms limit can end this wait;
  // the empty token can never be stopped.
  EXPECT_EQ(wait_readable(p.r, {}, 30ms).error().message(), "i/o timeout");

  std::stop_source stop;
  // A stop requested 50 ms later from another thread must wake a wait that has no timeout at all.
  std::thread later([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  auto r = wait_readable(p.r, stop.get_token());
  later.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Errc::cancelled));
  EXPECT_EQ(r.error().message(), "context canceled");

  // One byte makes the read end readable, so the wait succeeds long before the one-second limit.
  ASSERT_EQ(::write(p.w, "x", 1), 1);
  EXPECT_TRUE(wait_readable(p.r, {}, 1s));
}

TEST(LineReader, StopEndsAWaitingReadAndKeepsThePartialLine) {
  OpenPipe p;
  // Two bytes with no newline: the reader takes them, finds no line, and waits for more until the
  // stop arrives.
  ASSERT_EQ(::write(p.w, "ye", 2), 2);
  std::stop_source stop;
  LineReader reader(p.r, stop.get_token());
  std::thread later([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  std::string partial;
  auto r = reader.read_line(&partial);
  later.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Errc::cancelled));
  EXPECT_EQ(partial, "ye");

  // After a stop request even an answer typed ahead is not taken: the run is ending.
  OpenPipe q;
  ASSERT_EQ(::write(q.w, "yes\n", 4), 4);
  LineReader ready(q.r, stop.get_token());
  // The token is already stopped, so read_line's wait_readable fails before any read, though a
  // full line sits in the pipe.
  auto late = ready.read_line();
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(Errc::cancelled));
  // Without a token, stop_possible() is false and read_line skips the wait, so the same pipe
  // yields the whole line.
  LineReader unstoppable(q.r);
  EXPECT_EQ(*unstoppable.read_line(), "yes\n");
}

// A second interrupt ends the process at once: the registered last words run, those that finish
// are heard, one that hangs is abandoned at the limit, and a hook whose operation is over (its
// registration gone) does not run.
TEST(LastWords, RunOnTheSecondInterruptWithinTheLimit) {
  // The threadsafe style re-executes the test binary for the death test, which suits a child that
  // starts the interrupt thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto start = std::chrono::steady_clock::now();
  // The body runs in the death-test child, and the stop source is static because handle_interrupts
  // needs it for the life of the process. Hooks run on their own threads, so the regex accepts
  // either order of the two messages. It requires that "gone" (unregistered) and the hanging hook
  // print nothing, and that the exit code be 128 + SIGINT.
  EXPECT_EXIT(
      {
        static std::stop_source stop;
        handle_interrupts(stop);
        LastWords quick([](std::stop_token) {
          const char msg[] = "quick words\n";
          [[maybe_unused]] auto n = ::write(2, msg, sizeof msg - 1);
        });
        LastWords patient([](std::stop_token limit) {
          while (!limit.stop_requested()) std::this_thread::sleep_for(10ms);
          const char msg[] = "cut short\n";
          [[maybe_unused]] auto n = ::write(2, msg, sizeof msg - 1);
        });
        LastWords hanging([](std::stop_token) { std::this_thread::sleep_for(60s); });
        {
          LastWords gone([](std::stop_token) { ::write(2, "gone\n", 5); });
        }
        ::kill(::getpid(), SIGINT);
        while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
        ::kill(::getpid(), SIGINT);
        std::this_thread::sleep_for(60s);
      },
      ::testing::ExitedWithCode(130), "^(quick words\ncut short\n|cut short\nquick words\n)$");
  // The hanging hook and the body both sleep 60 s, so ending in under 10 s shows the process left
  // at the 2-second last-words limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(NetworkTimeout, FromTheEnvironmentGivenAndSetOnceForTheRun) {
  // Each pair is a QV_NETWORK_TIMEOUT value (nullopt means unset) and the seconds expected; empty,
  // zero, negative and suffixed values all give 30.
  const std::pair<std::optional<std::string>, long> cases[] = {
      {std::nullopt, 30}, {"", 30}, {"5", 5}, {"0", 30}, {"-3", 30}, {"7s", 30}, {"120", 120}};
  for (const auto& [value, want] : cases) {
    std::map<std::string, std::string> vars;
    if (value) vars["QV_NETWORK_TIMEOUT"] = *value;
    EXPECT_EQ(network_timeout_in(mapEnvironment(vars)).count(), want) << value.value_or("unset");
  }
  // The process-wide value is saved and restored, so later tests see what they started with.
  const auto before = network_timeout();
  set_network_timeout(std::chrono::seconds(4));
  EXPECT_EQ(network_timeout().count(), 4);
  set_network_timeout(before);
}

}  // namespace
}  // namespace qv::base
