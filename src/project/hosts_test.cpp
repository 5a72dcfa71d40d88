/*
 * Checks that knownHosts keeps its order and drops names that are not host names, using a state
 * built in code. It also checks plainHostName against good and bad names, and runs
 * replaceHostsBlock over a table of file shapes, each checked for idempotence. writeHostsBlock is
 * then run against real files in a fresh temporary directory that the HostsFile fixture creates
 * for each test.
 */
#include "project/hosts.hpp"

#include "base/files.hpp"
#include "base/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace qv::project {
namespace {

// Two projects, one fork with a valid hostname, and one whose hostname holds a newline plus a
// second hosts entry.
state::State sampleState() {
  state::State s;
  s.projects["shop"] = state::Project{"shop", "/src/shop", "", {}};
  s.projects["blog"] = state::Project{"blog", "/src/blog", "", {}};
  s.forks["feat-login-9a1e5b"] = state::Fork{
      "feat-login-9a1e5b", "shop", "/src/shop-login", "", "", "feat-login-9a1e5b.qv.test", {}, {}};
  // A record that would put a second line into the hosts file is left out.
  s.forks["evil-000000"] =
      state::Fork{"evil-000000", "shop", "", "", "", "x.test\n0.0.0.0 bank.example", {}, {}};
  return s;
}

TEST(KnownHosts, StackThenProjectsThenForksWithoutAnythingButHostNames) {
  auto cfg = config::Default();
  auto hosts = knownHosts(cfg, sampleState());
  // The expected list lists blog before shop, which is the order in which s.projects is iterated,
  // and leaves out the fork whose hostname is not a plain name.
  std::vector<std::string> want = {"traefik.test",
                                   "mail.test",
                                   "store.test",
                                   "sms.test",
                                   "blog.qv.test",
                                   "shop.qv.test",
                                   "feat-login-9a1e5b.qv.test"};
  EXPECT_EQ(hosts, want);

  cfg.RootDomain = "localhost";
  // An empty state leaves only the four service hosts, now under the changed root domain.
  hosts = knownHosts(cfg, {});
  EXPECT_EQ(hosts, (std::vector<std::string>{"traefik.localhost", "mail.localhost",
                                             "store.localhost", "sms.localhost"}));
}

TEST(PlainHostName, AcceptsDNSNamesOnly) {
  for (const char* good : {"a", "shop.qv.test", "x-1.qv.test", "A.B"}) {
    EXPECT_TRUE(plainHostName(good)) << good;
  }
  for (const char* bad :
       {"", ".test", "a..b", "-a.test", "a-.test", "a b", "a\nb", "a_b", "a.test.", "a\tb"}) {
    EXPECT_FALSE(plainHostName(bad)) << bad;
  }
  // A 64-character label is one over the limit of 63.
  EXPECT_FALSE(plainHostName(std::string(64, 'a') + ".test"));
}

TEST(ReplaceHostsBlock, KeepsEverythingOutsideTheBlock) {
  const std::string block = hostsBlock({"shop.qv.test"});
  EXPECT_EQ(block, "# >>> qv hosts >>>\n127.0.0.1 shop.qv.test\n# <<< qv hosts <<<\n");
  struct Case {
    std::string name, current, want;
  };
  const std::string oldBlock = hostsBlock({"gone.qv.test", "shop.qv.test"});
  // In the CRLF case, lines outside the block keep "\r\n" while the new block uses "\n". The case
  // without a final newline shows an end marker at the very end leaving no tail.
  const Case cases[] = {
      {"empty file", "", block},
      {"appended", "127.0.0.1 localhost\n", "127.0.0.1 localhost\n" + block},
      {"no final newline", "127.0.0.1 localhost", "127.0.0.1 localhost\n" + block},
      {"replaced in the middle", "127.0.0.1 localhost\n" + oldBlock + "::1 localhost\n",
       "127.0.0.1 localhost\n" + block + "::1 localhost\n"},
      {"replaced at the end without a final newline",
       "a\n# >>> qv hosts >>>\n127.0.0.1 gone.qv.test\n# <<< qv hosts <<<", "a\n" + block},
      {"CRLF lines", "a\r\n# >>> qv hosts >>>\r\n127.0.0.1 gone\r\n# <<< qv hosts <<<\r\nb\r\n",
       "a\r\n" + block + "b\r\n"},
      {"marker text inside another line is no marker", "#x # >>> qv hosts >>>\n",
       "#x # >>> qv hosts >>>\n" + block},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = replaceHostsBlock(c.current, block);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
    // Idempotent: the result already holds the block.
    auto again = replaceHostsBlock(*got, block);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *got);
  }
  // A begin line with no end line after it must fail rather than append a second block.
  auto broken = replaceHostsBlock("# >>> qv hosts >>>\n127.0.0.1 x\n", block);
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().message().find("but no \"# <<< qv hosts <<<\""), std::string::npos);
}

class HostsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tmp = base::TempDir::make("qv-hosts-");
    ASSERT_TRUE(tmp) << tmp.error().message();
    tmpDir_ = std::move(*tmp);
    dir_ = tmpDir_.path();
    path_ = dir_ + "/hosts";
  }
  // A read failure comes back as text in angle brackets, so comparisons show the error instead of
  // aborting the test.
  std::string read(const std::string& p) {
    auto r = base::read_file(p);
    return r ? *r : "<" + r.error().message() + ">";
  }
  base::TempDir tmpDir_;
  std::string dir_, path_;
};

TEST_F(HostsFile, WritesOnceKeepsABackupAndTheModeAndThenChangesNothing) {
  const std::string original = "127.0.0.1 localhost\n";
  ASSERT_TRUE(base::write_file(path_, original, 0644));
  // The unusual mode 0604 is set explicitly, so the later check proves the mode was copied to the
  // new file.
  ASSERT_EQ(::chmod(path_.c_str(), 0604), 0);

  auto first = writeHostsBlock(path_, hostsBlock({"gone.qv.test", "shop.qv.test"}));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->changed);
  EXPECT_EQ(first->backup, path_ + ".qv-backup");
  // The backup holds the file as it was before the first write.
  EXPECT_EQ(read(first->backup), original);

  // The project "gone" no longer exists: its line leaves with the next write.
  const std::string block = hostsBlock({"shop.qv.test"});
  auto second = writeHostsBlock(path_, block);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(second->changed);
  // The second block replaces the first, so the "gone" line disappears and the line before the
  // block stays.
  EXPECT_EQ(read(path_), original + block);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);

  ino_t inode = st.st_ino;
  auto third = writeHostsBlock(path_, block);
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_FALSE(third->changed);
  EXPECT_EQ(third->backup, "");
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // An unchanged inode shows that the third call did not rename anything over the file.
  EXPECT_EQ(st.st_ino, inode) << "an unchanged file is not replaced";
  // Nothing is left beside it but the file and its backup.
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir_)) ++entries;
  // Two entries means only the hosts file and its backup remain; no temp file was left behind.
  EXPECT_EQ(entries, 2);
}

TEST_F(HostsFile, RefusesALinkAndAnythingButARegularFile) {
  std::string target = dir_ + "/target";
  ASSERT_TRUE(base::write_file(target, "127.0.0.1 localhost\n", 0644));
  ASSERT_EQ(::symlink(target.c_str(), path_.c_str()), 0);
  auto linked = writeHostsBlock(path_, hostsBlock({"shop.qv.test"}));
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().message().find("symbolic link"), std::string::npos);
  // The link's target is untouched after the refusal.
  EXPECT_EQ(read(target), "127.0.0.1 localhost\n");

  std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  std::string sub = dir_ + "/sub";
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  // The FIFO opens without blocking and the directory opens read-only, so both get past open and
  // are then refused by the regular-file check.
  for (const auto& p : {fifo, sub}) {
    auto r = writeHostsBlock(p, hostsBlock({"shop.qv.test"}));
    ASSERT_FALSE(r) << p;
    EXPECT_NE(r.error().message().find("not a regular file"), std::string::npos)
        << r.error().message();
  }
  // A missing file fails at open, before any backup is written.
  EXPECT_FALSE(writeHostsBlock(dir_ + "/missing", hostsBlock({})));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/missing.qv-backup"));
}

}  // namespace
}  // namespace qv::project
