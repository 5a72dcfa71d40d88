#include "base/files.hpp"

#include "base/temp_dir.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>

namespace qv::base {
namespace {

class SafeFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tmp = TempDir::make("qv-files-");
    ASSERT_TRUE(tmp) << tmp.error().message();
    tmpDir_ = std::move(*tmp);
    dir_ = tmpDir_.path();
    oldMask_ = ::umask(022);
  }
  void TearDown() override { ::umask(oldMask_); }
  std::string at(const std::string& name) const { return dir_ + "/" + name; }
  std::set<std::string> entries() const {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      out.insert(e.path().filename().string());
    }
    return out;
  }
  static mode_t modeOf(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  TempDir tmpDir_;
  std::string dir_;
  mode_t oldMask_ = 022;
};

// What a checkout may hold where qv expects a small text file. Each must be refused with a
// message that names the file, without waiting on it or reading it whole.
TEST_F(SafeFiles, ReadTakesOnlyRegularFilesOfBoundedSize) {
  ASSERT_TRUE(write_file(at("plain"), "hello\n", 0644));
  ASSERT_TRUE(write_file(at("limit"), std::string(64, 'x'), 0644));
  ASSERT_TRUE(write_file(at("over"), std::string(65, 'x'), 0644));
  ASSERT_EQ(::symlink(at("plain").c_str(), at("link").c_str()), 0);
  ASSERT_EQ(::symlink(at("nowhere").c_str(), at("dangling").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", at("zero").c_str()), 0);
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0644), 0);
  ASSERT_EQ(::mkdir(at("dir").c_str(), 0755), 0);

  struct Case {
    std::string path;
    std::string content;  // expected bytes when accepted
    std::string error;    // expected message when refused
  };
  const Case cases[] = {
      {at("plain"), "hello\n", ""},
      {at("limit"), std::string(64, 'x'), ""},
      {at("over"), "", "read " + at("over") + ": larger than 64 bytes"},
      {at("link"), "", "open " + at("link") + ": is a symbolic link, not a regular file"},
      {at("dangling"), "", "open " + at("dangling") + ": is a symbolic link, not a regular file"},
      {at("zero"), "", "open " + at("zero") + ": is a symbolic link, not a regular file"},
      {at("fifo"), "", "open " + at("fifo") + ": not a regular file"},
      {"/dev/zero", "", "open /dev/zero: not a regular file"},
      {at("dir"), "", "open " + at("dir") + ": not a regular file"},
      {at("missing"), "", "open " + at("missing") + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    auto started = std::chrono::steady_clock::now();
    auto got = read_regular_file(c.path, 64);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << c.path;
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.path << ": " << got.error().message();
      EXPECT_EQ(*got, c.content);
    } else {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error().message(), c.error);
    }

    // The check without opening agrees, except that a missing file is a plain "no".
    auto there = regular_file_exists(c.path, 64);
    if (c.path == at("missing")) {
      ASSERT_TRUE(there);
      EXPECT_FALSE(*there);
    } else if (c.error.empty()) {
      ASSERT_TRUE(there) << c.path;
      EXPECT_TRUE(*there);
    } else {
      EXPECT_FALSE(there) << c.path;
    }
  }
  EXPECT_TRUE(read_regular_file(at("missing")).error().is(Errc::not_found));
}

TEST_F(SafeFiles, DefaultLimitIsOneMebibyte) {
  ASSERT_TRUE(write_file(at("big"), std::string(kMaxFileSize + 1, 'x'), 0644));
  auto got = read_regular_file(at("big"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "read " + at("big") + ": larger than 1 MiB");
}

// The new bytes arrive as a new file renamed into place: a reader holding the old file keeps
// reading the old bytes, and no temporary file is left beside it.
TEST_F(SafeFiles, AtomicWriteReplacesTheFileWhole) {
  ASSERT_TRUE(write_file(at("state"), "old", 0644));
  int reader = ::open(at("state").c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(write_file_atomic(at("state"), "new contents"));
  char buf[16] = {};
  ASSERT_EQ(::read(reader, buf, sizeof buf), 3);
  EXPECT_EQ(std::string(buf, 3), "old");
  ::close(reader);
  EXPECT_EQ(*read_regular_file(at("state")), "new contents");
  EXPECT_EQ(entries(), std::set<std::string>{"state"});
}

TEST_F(SafeFiles, AtomicWriteModes) {
  // A new file gets the mode asked for (under the umask).
  ASSERT_TRUE(write_file_atomic(at("env"), "A=1\n", {.mode = 0600}));
  EXPECT_EQ(modeOf(at("env")), 0600u);
  ASSERT_TRUE(write_file_atomic(at("compose"), "x", {.mode = 0666}));
  EXPECT_EQ(modeOf(at("compose")), 0644u);
  // An existing file keeps its own bits, unless the caller says otherwise.
  ASSERT_TRUE(write_file(at("kept"), "x", 0640));
  ASSERT_EQ(::chmod(at("kept").c_str(), 0640), 0);
  ASSERT_TRUE(write_file_atomic(at("kept"), "y", {.mode = 0644}));
  EXPECT_EQ(modeOf(at("kept")), 0640u);
  ASSERT_TRUE(write_file_atomic(at("kept"), "z", {.mode = 0600, .keep_mode = false}));
  EXPECT_EQ(modeOf(at("kept")), 0600u);
}

// Nothing is written through what stands at the path: a link (to an existing file or to where
// an attacker wants a new one) or a fifo is refused, and its target stays as it was.
TEST_F(SafeFiles, AtomicWriteRefusesWhatIsNotARegularFile) {
  ASSERT_TRUE(write_file(at("victim"), "precious", 0644));
  ASSERT_EQ(::symlink(at("victim").c_str(), at("to-victim").c_str()), 0);
  ASSERT_EQ(::symlink(at("planted").c_str(), at("to-new").c_str()), 0);
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0644), 0);
  const std::string link = ": is a symbolic link, not a regular file";
  for (const auto& [name, message] : std::vector<std::pair<std::string, std::string>>{
           {"to-victim", link}, {"to-new", link}, {"fifo", ": not a regular file"}}) {
    auto w = write_file_atomic(at(name), "attack");
    ASSERT_FALSE(w) << name;
    EXPECT_EQ(w.error().message(), "writing " + at(name) + message);
  }
  EXPECT_EQ(*read_regular_file(at("victim")), "precious");
  EXPECT_FALSE(*exists(at("planted")));
  EXPECT_EQ(entries(), (std::set<std::string>{"victim", "to-victim", "to-new", "fifo"}));
}

TEST_F(SafeFiles, AtomicWriteDroppedUncommittedLeavesTheOldFile) {
  ASSERT_TRUE(write_file(at("config"), "old", 0644));
  {
    auto w = AtomicWrite::begin(at("config"));
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->write("half of the new"));
    EXPECT_TRUE(*exists(w->temp_path()));
    EXPECT_EQ(dir_name(w->temp_path()), dir_);
  }
  EXPECT_EQ(*read_regular_file(at("config")), "old");
  EXPECT_EQ(entries(), std::set<std::string>{"config"});
}

// A caller that holds a lock may name its temporary file; whatever a crash left there (even a
// link) is replaced, never followed.
TEST_F(SafeFiles, FixedTemporaryNameStartsFresh) {
  ASSERT_TRUE(write_file(at("victim"), "precious", 0644));
  ASSERT_EQ(::symlink(at("victim").c_str(), at("state.json.tmp").c_str()), 0);
  ASSERT_TRUE(
      write_file_atomic(at("state.json"), "{}",
                        {.mode = 0600, .keep_mode = false, .temp_path = at("state.json.tmp")}));
  EXPECT_EQ(*read_regular_file(at("state.json")), "{}");
  EXPECT_EQ(modeOf(at("state.json")), 0600u);
  EXPECT_EQ(*read_regular_file(at("victim")), "precious");
  EXPECT_EQ(entries(), (std::set<std::string>{"victim", "state.json"}));
}

// A file that must never be replaced (the stack's passwords) is created whole or not at all: a
// file at the path, there at the start or put there while the new one was written, wins.
TEST_F(SafeFiles, CreateOnlyNeverReplaces) {
  const WriteOptions once{.mode = 0600, .keep_mode = false, .exact_mode = true, .replace = false};
  ASSERT_TRUE(write_file(at("there"), "first", 0644));
  ASSERT_EQ(::symlink(at("planted").c_str(), at("link").c_str()), 0);
  for (const std::string name : {"there", "link"}) {
    auto w = write_file_atomic(at(name), "second", once);
    ASSERT_FALSE(w) << name;
    EXPECT_TRUE(w.error().is(Errc::exists));
    EXPECT_EQ(w.error().message(), "create " + at(name) + ": file exists");
  }
  EXPECT_EQ(*read_regular_file(at("there")), "first");
  EXPECT_FALSE(*exists(at("planted")));

  auto racing = AtomicWrite::begin(at("raced"), once);
  ASSERT_TRUE(racing);
  ASSERT_TRUE(racing->write("ours"));
  ASSERT_TRUE(write_file(at("raced"), "theirs", 0644));
  auto lost = racing->commit();
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().is(Errc::exists));
  EXPECT_EQ(*read_regular_file(at("raced")), "theirs");

  // Created whole with exactly the mode asked for, whatever the umask.
  ::umask(0277);
  ASSERT_TRUE(write_file_atomic(at("new"), "secret", once));
  EXPECT_EQ(*read_regular_file(at("new")), "secret");
  EXPECT_EQ(modeOf(at("new")), 0600u);
  EXPECT_EQ(entries(), (std::set<std::string>{"there", "link", "raced", "new"}));
}

// What another program wrote in a private directory moves over the path in one rename, keeping
// its mode.
TEST_F(SafeFiles, MoveIntoPlaceReplacesWhole) {
  ASSERT_TRUE(make_dirs(at("private"), 0700));
  ASSERT_TRUE(write_file(at("private/key.pem"), "new key", 0600));
  ASSERT_TRUE(write_file(at("key.pem"), "old key", 0644));
  ASSERT_TRUE(move_into_place(at("private/key.pem"), at("key.pem")));
  EXPECT_EQ(*read_regular_file(at("key.pem")), "new key");
  EXPECT_EQ(modeOf(at("key.pem")), 0600u);
  EXPECT_FALSE(*exists(at("private/key.pem")));

  auto missing = move_into_place(at("private/cert.pem"), at("cert.pem"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(Errc::not_found));
  EXPECT_FALSE(*exists(at("cert.pem")));
}

TEST_F(SafeFiles, FailedWriteLeavesNothingBehind) {
  ASSERT_EQ(::mkdir(at("target").c_str(), 0755), 0);
  // A directory at the path is refused before anything is written.
  auto w = write_file_atomic(at("target"), "x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "writing " + at("target") + ": not a regular file");
  // A missing directory fails at the temporary file, naming it.
  auto missing = write_file_atomic(at("no/such/file"), "x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(Errc::not_found));
  EXPECT_EQ(entries(), std::set<std::string>{"target"});
}

}  // namespace
}  // namespace qv::base
