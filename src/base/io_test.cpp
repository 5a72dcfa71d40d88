/*
 * Tests the base I/O helpers against real pipes, files and child processes. It covers LineReader
 * buffering, Go-like path cleaning, file modes, and how run_process passes arguments and captures
 * streams. It checks that ChildProcess is reaped on every exit path, that only standard
 * descriptors are inherited, that Fd moves ownership, and the length and alphabet of
 * generatePassword. Each test makes its own pipes or temporary directory, so none depends on
 * another.
 */
#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/line_reader.hpp"
#include "base/process.hpp"
#include "base/process_stream.hpp"
#include "base/random.hpp"
#include "base/spawn.hpp"
#include "base/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <stdexcept>
#include <string>

namespace qv::base {
namespace {

// A pipe holding the given bytes, closed for writing.
int pipeWith(const std::string& data) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // The data must fit in the pipe's buffer, since nothing reads while this write runs; closing the
  // write end afterwards makes reads past the data return end of input.
  EXPECT_EQ(::write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fds[1]);
  return fds[0];
}

TEST(LineReader, FreshReaderLosesWhatTheLastOneBuffered) {
  int fd = pipeWith("  yes  \nsecond\n");
  {
    // The first reader's one read pulls both lines into its buffer, so destroying it drops
    // "second\n" and the next reader meets only end of input.
    LineReader first(fd);
    // The spaces around the answer survive: read_line trims nothing.
    EXPECT_EQ(*first.read_line(), "  yes  \n");
  }
  LineReader second(fd);
  auto r = second.read_line();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(Errc::eof));
  EXPECT_EQ(r.error().message(), "EOF");
  ::close(fd);
}

TEST(LineReader, SharedReaderKeepsTypedAheadLinesAndReturnsPartialText) {
  int fd = pipeWith("one\ntwo\npartial");
  // One reader hands out the buffered lines in turn, then returns the unterminated tail through
  // partial together with an EOF error.
  LineReader reader(fd);
  EXPECT_EQ(*reader.read_line(), "one\n");
  EXPECT_EQ(*reader.read_line(), "two\n");
  std::string partial;
  auto r = reader.read_line(&partial);
  EXPECT_FALSE(r);
  EXPECT_EQ(partial, "partial");
  ::close(fd);
}

TEST(Paths, CleanJoinAndSplitLikeGo) {
  struct Case {
    std::string in, want;
  };
  // As in Go's path.Clean: an empty path becomes ".", ".." above the root stays at "/", and a
  // leading ".." in a relative path is kept.
  const Case cases[] = {{"/a/b/", "/a/b"}, {"/a/./b/../c", "/a/c"}, {"a//b", "a/b"}, {"", "."},
                        {"/..", "/"},      {"../x/..", ".."},       {"/", "/"}};
  for (const auto& c : cases) EXPECT_EQ(clean_path(c.in), c.want) << c.in;
  EXPECT_EQ(join_path("/a", "b/../c"), "/a/c");
  EXPECT_EQ(dir_name("/a/b/c"), "/a/b");
  // A name with no slash has "." as its directory.
  EXPECT_EQ(dir_name("c"), ".");
}

TEST(Files, MissingFileIsNotFoundAndWritesUseTheMode) {
  auto tmp = TempDir::make("qv-base-");
  ASSERT_TRUE(tmp) << tmp.error().message();
  const std::string dir = tmp->path();
  auto missing = read_file(dir + "/nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(Errc::not_found));
  // The message takes the form "open <path>: <lowercase reason>".
  EXPECT_EQ(missing.error().message(), "open " + dir + "/nope: no such file or directory");

  // Both missing levels are created in one call.
  ASSERT_TRUE(make_dirs(dir + "/x/y", 0755));
  ASSERT_TRUE(write_file(dir + "/x/y/f", "data", 0600));
  EXPECT_EQ(*read_file(dir + "/x/y/f"), "data");
  struct stat st;
  ASSERT_EQ(::stat((dir + "/x/y/f").c_str(), &st), 0);
  // Only the permission bits are compared; a common umask such as 022 leaves 0600 unchanged.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(*exists(dir + "/x"));
  EXPECT_FALSE(*exists(dir + "/none"));
}

TEST(Process, PassesArgumentsWithoutAShellAndCapturesStreams) {
  ProcessOptions options;
  // The arguments after the script become $0 ("sh") and $1 onwards. Each arrives verbatim, so the
  // space, the command substitution, ";" and "*" are never split, run or expanded.
  options.argv = {"sh", "-c",  "printf '%s|' \"$@\"; cat; echo err >&2; exit 3",
                  "sh", "a b", "$(touch /tmp/qv-never)",
                  ";",  "*"};
  options.input = "from stdin";
  auto r = run_process(options);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "a b|$(touch /tmp/qv-never)|;|*|from stdin");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->status_text(), "exit status 3");
  // The file's absence shows the $(...) argument was never evaluated.
  EXPECT_FALSE(*exists("/tmp/qv-never"));

  ProcessOptions closed;
  closed.argv = {"cat"};
  auto c = run_process(closed);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->out, "");  // stdin is /dev/null

  ProcessOptions missing;
  // The program lookup fails before anything is spawned, and the error uses the exec wording.
  missing.argv = {"qv-no-such-program"};
  auto m = run_process(missing);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(),
            "exec: \"qv-no-such-program\": executable file not found in $PATH");
}

// The one pump feeds standard input while it drains both outputs: a child that writes more than
// a pipe holds on each stream before it has read all its input never blocks the run.
TEST(Process, LargeInputAndOutputsFlowTogether) {
  ProcessOptions options;
  options.argv = {"sh", "-c", "tee /dev/stderr"};
  // One MiB is far more than a pipe holds, and tee copies it to both stdout and stderr, so a run
  // that wrote all input before reading would deadlock.
  options.input = std::string(1 << 20, 'x');
  auto r = run_process(options);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, *options.input);
  EXPECT_EQ(r->err, *options.input);
}

// A child is waited for on every path: dropped unwaited, or left behind by a handler that
// throws, it is killed and reaped, so nothing runs on and no zombie stays.
TEST(ChildProcess, IsKilledAndReapedOnEveryPath) {
  // The child is gone only when waitpid finds no such child (it was reaped) and kill(pid, 0) finds
  // no such process; a zombie would still pass kill(pid, 0). errno is cleared first.
  auto gone = [](pid_t pid) {
    errno = 0;
    return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD && ::kill(pid, 0) == -1 &&
           errno == ESRCH;
  };
  ProcessOptions sleeper;
  sleeper.argv = {"sleep", "300"};
  pid_t pid = -1;
  {
    // stdin is /dev/null, while stdout and stderr are the test's own.
    auto child = ChildProcess::spawn(sleeper, kDevNull, kInherit, kInherit);
    ASSERT_TRUE(child) << child.error().message();
    pid = child->pid();
    ProcessResult result;
    // sleep 300 is still running, so the non-blocking wait reports nothing and keeps the pid.
    EXPECT_FALSE(child->try_wait(result));
    // Moving leaves the source at pid -1, so only owner acts on the child when the block ends.
    ChildProcess owner = std::move(*child);
    EXPECT_EQ(child->pid(), -1);
    EXPECT_EQ(owner.pid(), pid);
  }
  EXPECT_TRUE(gone(pid));

  ProcessOptions talker;
  // The shell prints its own pid and then execs sleep, so the pid the handler reads is the
  // sleeping process.
  talker.argv = {"sh", "-c", "echo $$; exec sleep 300"};
  pid_t seen = -1;
  // The handler throws on the first line; the exception must reach the caller, and the child must
  // still be killed and reaped.
  EXPECT_THROW((void)run_process_lines(talker,
                                       [&](std::string_view line) {
                                         seen = std::stoi(std::string(line));
                                         throw std::runtime_error("the handler gave up");
                                       },
                                       {}),
               std::runtime_error);
  ASSERT_GT(seen, 0);
  EXPECT_TRUE(gone(seen));

  // A child that ends is reaped once, with its status.
  ProcessOptions quick;
  quick.argv = {"sh", "-c", "exit 4"};
  auto child = ChildProcess::spawn(quick, kDevNull, kInherit, kInherit);
  ASSERT_TRUE(child);
  ProcessResult result;
  ASSERT_TRUE(child->wait(result));
  EXPECT_EQ(result.exit_code, 4);
  EXPECT_EQ(child->pid(), -1);
  // A successful wait set the pid to -1, so a second wait fails with "no child" instead of waiting
  // on a pid that may be reused.
  EXPECT_FALSE(child->wait(result));
}

// A child sees only its three standard streams: neither our pipes nor descriptors that a
// library opened without close-on-exec reach it.
TEST(Process, ChildHoldsOnlyTheStandardStreams) {
  // Plain pipe() and socket() descriptors have no close-on-exec, like those a library leaves open;
  // the assert confirms the flag is clear.
  int leaky[2];
  ASSERT_EQ(::pipe(leaky), 0);
  Fd leak_r(leaky[0]), leak_w(leaky[1]);
  Fd sock(::socket(AF_UNIX, SOCK_STREAM, 0));
  ASSERT_TRUE(sock.valid());
  ASSERT_EQ(::fcntl(leak_r.get(), F_GETFD) & FD_CLOEXEC, 0);

  // The shell lists its own descriptors through a child of its own, after the exec.
  const std::vector<std::string> argv = {"sh", "-c", "ls /proc/$$/fd"};
  ProcessOptions options;
  options.argv = argv;
  options.input = "x";
  auto r = run_process(options);
  ASSERT_TRUE(r) << r.error().message();
  // Only 0, 1 and 2 are listed, though the parent also holds the input and output pipes and the
  // two descriptors opened above.
  EXPECT_EQ(r->out, "0\n1\n2\n");

  std::string lines;
  ProcessOptions streamed;
  streamed.argv = argv;
  auto l =
      run_process_lines(streamed, [&](std::string_view s) { lines += std::string(s) + " "; }, {});
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(lines, "0 1 2 ");
}

TEST(Fd, PipesAreCloseOnExecAndOwnershipMoves) {
  auto p = make_pipe();
  ASSERT_TRUE(p) << p.error().message();
  // make_pipe sets close-on-exec on both ends, unlike the raw pipe() in the test above.
  EXPECT_NE(::fcntl(p->read.get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(::fcntl(p->write.get(), F_GETFD) & FD_CLOEXEC, 0);
  const int raw = p->write.get();
  // Moving transfers the descriptor number and leaves the source invalid.
  Fd moved = std::move(p->write);
  EXPECT_FALSE(p->write.valid());
  EXPECT_EQ(moved.get(), raw);
  EXPECT_EQ(::write(moved.get(), "a", 1), 1);  // still open after the move
  moved = Fd();
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // dropping the owner closed it
}

TEST(GeneratePassword, AlphanumericTextOverTheWholeAlphabet) {
  // The alphabet has 62 characters (26 + 26 letters and 10 digits); with 4000 draws, every one is
  // expected to appear.
  auto a = generatePassword(4000);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size(), 4000u);
  std::set<char> seen(a->begin(), a->end());
  EXPECT_EQ(seen.size(), 62u);
  for (char c : *a) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)));
}

TEST(GeneratePassword, LengthAndAlphabet) {
  std::set<std::string> seen;
  for (size_t len : {24u, 40u}) {
    for (int i = 0; i < 20; ++i) {
      auto p = generatePassword(len);
      ASSERT_TRUE(p);
      EXPECT_EQ(p->size(), len);
      for (char c : *p) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << *p;
      seen.insert(*p);
    }
  }
  // 20 passwords at each of two lengths give 40, and all must be distinct.
  EXPECT_EQ(seen.size(), 40u);
}

}  // namespace
}  // namespace qv::base
