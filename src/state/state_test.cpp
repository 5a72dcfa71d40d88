/*
 * Exercises the state file store in a fresh temporary directory per test. It covers reading
 * through the lock, the exact encoding, normalising of sparse or unknown content, the error texts
 * for broken and mistyped documents, the rule that a write needs the lock still held, and many
 * processes updating at once. Most tests build a Manager over state.json and state.json.lock in
 * that directory and go through Read, write and release. The decoding test calls Decode directly,
 * and the last block checks that a stop request ends the wait for a held lock.
 */
#include "state/state.hpp"

#include "base/files.hpp"
#include "base/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace qv::state {
namespace {

// Each test gets its own temporary directory, so state files and lock files never carry over from
// one test to the next.
class StateFile : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tmp = base::TempDir::make("qv-state-");
    ASSERT_TRUE(tmp) << tmp.error().message();
    // The TempDir is moved into the fixture so the directory lives until the test ends; dir_ is
    // taken from the moved-to object.
    tmp_ = std::move(*tmp);
    dir_ = tmp_.path();
    m_ = Manager{dir_ + "/state.json", dir_ + "/state.json.lock"};
  }
  base::TempDir tmp_;
  // Takes the lock, writes and lets go.
  Result<> writeLocked(const State& s) {
    // Nothing here calls release. The later Read calls in these tests depend on the lock being
    // free once held goes out of scope.
    auto held = m_.Read();
    if (!held) return base::fail(std::move(held).error());
    return held->write(s);
  }
  std::string dir_;
  Manager m_;
};

TEST_F(StateFile, EmptyHomeReadsDefaultsAndCreatesOnlyTheLock) {
  // Read on a home with no state.json still succeeds with DefaultState's values. It creates the
  // lock file (mode 0600, checked below) but writes no state file.
  auto r = m_.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->state.version, 4);
  EXPECT_TRUE(r->state.databases.empty() && r->state.buckets.empty() && r->state.projects.empty() &&
              r->state.forks.empty());
  EXPECT_FALSE(*base::exists(m_.Path));
  struct stat st;
  ASSERT_EQ(::stat(m_.LockPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(StateFile, MissingHomeFailsWithTheLockError) {
  // The parent directory does not exist, so opening the lock file fails. The final check shows
  // that Read creates no directories on the way.
  Manager m{dir_ + "/none/state.json", dir_ + "/none/state.json.lock"};
  auto r = m.Read();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("acquiring state lock: opening lock file: ", 0), 0u)
      << r.error().message();
  EXPECT_FALSE(*base::exists(dir_ + "/none"));
}

TEST_F(StateFile, EncodingIsSortedFourSpaceWithoutNewlineAndRoundTrips) {
  State s;
  // Keys are inserted out of order (zeta before alpha), so the expected prefix proves that maps
  // are written sorted. The quote in alpha's password checks escaping, and a default Time encodes
  // as the zero timestamp.
  s.databases["zeta"] = {"zeta", "zeta", "pw", base::Time{true, 1767225599, 120000000}};
  s.databases["alpha"] = {"alpha", "alpha", "p\"w", base::Time{}};
  s.forks["f"] = {"f", "shop", "/w", "f", "/c", "f.qv.test", base::Time{true, 0, 1}, base::Time{}};
  ASSERT_TRUE(writeLocked(s));
  std::string text = *base::read_file(m_.Path);
  // Only the start of the document is pinned exactly: version first, then databases with alpha
  // ahead of zeta, each record's fields in declaration order and indented by four spaces per
  // level.
  EXPECT_EQ(text.rfind("{\n    \"version\": 4,\n    \"databases\": {\n        \"alpha\": {\n"
                       "            \"name\": \"alpha\",\n            \"user\": \"alpha\",\n"
                       "            \"password\": \"p\\\"w\",\n"
                       "            \"created_at\": \"0001-01-01T00:00:00Z\"\n        },\n"
                       "        \"zeta\": {",
                       0),
            0u)
      << text;
  // A fractional time drops trailing zeros from its nanoseconds: 120000000 ns prints as .12.
  EXPECT_NE(text.find("\"created_at\": \"2025-12-31T23:59:59.12Z\""), std::string::npos);
  EXPECT_NE(text.find("\"synced_at\": \"0001-01-01T00:00:00Z\""), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  struct stat st;
  ASSERT_EQ(::stat(m_.Path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto back = m_.Read();
  ASSERT_TRUE(back);
  // Round trip: re-encoding the decoded file must give the very same bytes.
  EXPECT_EQ(Encode(back->state), text);
}

TEST_F(StateFile, SparseAndUnknownContentIsNormalisedOnWrite) {
  // A hand-written file with an older version number, a null map, an unknown top-level key and an
  // unknown record field.
  ASSERT_TRUE(base::write_file(m_.Path, R"({"version": 3, "databases": null, "extra": {"x": 1},
      "buckets": {"b": {"name": "b", "unknown": true}}})",
                               0600));
  auto r = m_.Read();
  ASSERT_TRUE(r);
  // The version is kept as read, not raised to 4.
  EXPECT_EQ(r->state.version, 3);
  EXPECT_TRUE(r->state.databases.empty());
  // A record without created_at decodes with a zero time.
  EXPECT_TRUE(r->state.buckets.at("b").created_at.is_zero());
  // Rewriting the decoded state drops the unknown keys and writes every map, even an empty one, as
  // {}.
  ASSERT_TRUE(r->write(r->state));
  r->release();
  std::string text = *base::read_file(m_.Path);
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_EQ(text.find("unknown"), std::string::npos);
  for (auto key : {"\"databases\": {}", "\"projects\": {}", "\"forks\": {}"}) {
    EXPECT_NE(text.find(key), std::string::npos) << key;
  }
}

TEST_F(StateFile, BrokenFileFailsAndReleasesTheLock) {
  // A file that is not JSON makes Read fail with the parser's text behind a fixed prefix.
  ASSERT_TRUE(base::write_file(m_.Path, "{not json", 0600));
  auto r = m_.Read();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("parsing state file: ", 0), 0u);
  // The lock was released: a second read gets past the lock to the same parse error.
  auto again = m_.Read();
  EXPECT_EQ(again.error().message().rfind("parsing state file: ", 0), 0u);
  // A failed read leaves the broken file untouched.
  EXPECT_EQ(*base::read_file(m_.Path), "{not json");
}

// Writing goes through what Read returned, and only while its lock is held.
// A value of the wrong type names the file, the field's path, what was found and what was wanted.
TEST(StateDecode, WrongTypesSayWhereAndWhat) {
  // Each case pairs an input with its exact error. Paths join map keys with dots, and the key
  // holding a newline appears escaped as \n in the message.
  const std::pair<std::string, std::string> cases[] = {
      {"[]", "state.json: the document is a list, expected an object"},
      {R"({"version": "4"})", R"(state.json: "version" is a string, expected an integer)"},
      {R"({"databases": 5})", R"(state.json: "databases" is a number, expected an object)"},
      {R"({"buckets": {"b": []}})", R"(state.json: "buckets.b" is a list, expected an object)"},
      {R"({"databases": {"a": {"password": 5}}})",
       R"(state.json: "databases.a.password" is a number, expected a string)"},
      {R"({"forks": {"f": {"synced_at": true}}})",
       R"(state.json: "forks.f.synced_at" is a boolean, expected a time as RFC 3339 text)"},
      {R"({"projects": {"p\nq": {"name": {}}}})",
       R"(state.json: "projects.p\nq.name" is an object, expected a string)"},
  };
  for (const auto& [text, message] : cases) {
    auto s = Decode(text);
    ASSERT_FALSE(s) << text;
    EXPECT_EQ(s.error().message(), message);
  }
}

TEST_F(StateFile, WritingNeedsTheHeldLock) {
  auto held = m_.Read();
  ASSERT_TRUE(held);
  State s = DefaultState();
  s.databases["kept"] = {"kept", "kept", "pw", base::Time{}};
  // This write happens while the lock is held, so kept reaches the file.
  ASSERT_TRUE(held->write(s));
  held->release();
  s.databases.clear();
  // After release the same Locked refuses to write, so the cleared map must not reach the file.
  auto late = held->write(s);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "writing state: the state lock is not held");
  // A Locked built with the public constructor has no file behind it, so its write fails as well.
  const Locked unbacked(DefaultState(), Release{});
  EXPECT_FALSE(unbacked.write(s));
  // Only the first write landed, so kept is still present.
  EXPECT_EQ(m_.Read()->state.databases.count("kept"), 1u);
}

TEST_F(StateFile, LeftoverTemporaryFileIsReplaced) {
  // A stale state.json.tmp full of junk must not block the atomic write. It is overwritten and
  // then renamed away.
  ASSERT_TRUE(base::write_file(m_.Path + ".tmp", "garbage garbage garbage", 0600));
  ASSERT_TRUE(writeLocked(DefaultState()));
  EXPECT_FALSE(*base::exists(m_.Path + ".tmp"));
  EXPECT_TRUE(m_.Read());
}

// Many processes update different records through Read/Write at once; every update survives,
// and a reader beside them never sees a partial document.
TEST_F(StateFile, ConcurrentProcessesNeverLoseUpdates) {
  // 8 writers × 25 rounds give 200 distinct database names, the count the final read must find.
  constexpr int kWriters = 8;
  constexpr int kRounds = 25;
  ASSERT_TRUE(writeLocked(DefaultState()));
  std::vector<pid_t> pids;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // Each child runs the full Read, modify, write and release cycle. Failures exit with distinct
    // codes (2 for read, 3 for write, 4 for the reader) that show up in the status check below.
    if (pid == 0) {
      for (int i = 0; i < kRounds; ++i) {
        auto r = m_.Read();
        if (!r) ::_exit(2);
        std::string name = "db" + std::to_string(w) + "_" + std::to_string(i);
        // The 200-character password makes each document larger, which widens the window in which
        // a torn write could be seen.
        r->state.databases[name] = {name, name, std::string(200, 'x'), base::Time::now()};
        if (!r->write(r->state)) ::_exit(3);
        r->release();
      }
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  pid_t reader = ::fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    // The reader reads the file without taking the lock. Every read must decode, which holds only
    // if writers replace the file whole.
    for (int i = 0; i < 400; ++i) {
      auto text = base::read_file(m_.Path);
      if (!text || !Decode(*text)) ::_exit(4);
    }
    ::_exit(0);
  }
  pids.push_back(reader);
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  }
  auto r = m_.Read();
  ASSERT_TRUE(r);
  // No update was lost: every writer's records are present.
  EXPECT_EQ(r->state.databases.size(), static_cast<size_t>(kWriters * kRounds));
}

}  // namespace
}  // namespace qv::state

namespace qv::state {
namespace {

// The lock is held by this same process, yet the second Read still waits. It ends only through the
// stop request about 120 ms later.
TEST_F(StateFile, WaitForAHeldLockEndsOnAStopRequest) {
  auto held = m_.Read();
  ASSERT_TRUE(held);
  std::stop_source stop;
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    stop.request_stop();
  });
  auto r = m_.Read(stop.get_token());
  later.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::Errc::cancelled));
  // A cancelled wait reports both the cancelled code and this exact text.
  EXPECT_EQ(r.error().message(), "acquiring state lock: acquiring flock: context canceled");

  // Once released, a reader that can be stopped still gets the lock.
  held->release();
  // A stop token that is never triggered does not keep a reader from taking a free lock.
  std::stop_source unused;
  EXPECT_TRUE(m_.Read(unused.get_token()));
}

}  // namespace
}  // namespace qv::state
