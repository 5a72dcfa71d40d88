/*
 * Tests the version stamp, the provider directories and the install against a fresh temporary
 * directory. Each fixture test runs with a fixed umask and installs the two-skill tree into a
 * target below a home that does not exist yet. The tests check the summary lists, the report
 * statuses, the file contents and the modes across first installs, repeated installs, conflicts,
 * forced installs, dry runs and failures.
 */
#include "skillinstall/installer.hpp"

#include "base/files.hpp"
#include "base/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace qv::skillinstall {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace fs = std::filesystem;

const std::string kIntegration = "---\nname: one\ndescription: first\n---\n# One\nbody\n";
const std::string kExplainer = "---\nname: two\ndescription: second\n---\n\n# Two\n";
// Listed with two before one, so the results show Install's sorted order and not the order of the
// tree.
const SkillFile kTree[] = {{"two/SKILL.md", kExplainer}, {"one/SKILL.md", kIntegration}};

// A failed read returns the error message in angle brackets, so a failed comparison shows why the
// file could not be read.
std::string read(const std::string& path) {
  auto r = base::read_file(path);
  return r ? *r : "<" + r.error().message() + ">";
}

// Keeps only the permission and special bits; 0 means stat failed.
mode_t modeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class SkillInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A umask of 022 makes the created modes 0755 and 0644 predictable. TearDown restores the
    // previous umask.
    oldUmask_ = ::umask(022);
    auto tmp = base::TempDir::make("qv-skills-");
    ASSERT_TRUE(tmp) << tmp.error().message();
    tmpDir_ = std::move(*tmp);
    tmp_ = tmpDir_.path();
    // Nothing under home exists yet, so the first install has to create every level down to the
    // target.
    target_ = tmp_ + "/home/.claude/skills";
  }
  void TearDown() override { ::umask(oldUmask_); }
  InstallResult install(bool force, bool dryRun, const std::string& version = "2.2.0") {
    return Install("claude", kTree, target_, version, force, dryRun);
  }
  std::string one() const { return target_ + "/one/SKILL.md"; }
  std::string two() const { return target_ + "/two/SKILL.md"; }

  mode_t oldUmask_ = 0;
  base::TempDir tmpDir_;
  std::string tmp_;
  std::string target_;
};

TEST(StampSkillVersion, PlacesTheStampAfterAClosedFrontMatterOnly) {
  const std::string stamp = "<!-- Installed by qv 1.0. -->\n\n";
  struct Case {
    std::string content;
    std::string want;
  };
  const Case cases[] = {
      {"---\nname: x\n---\nbody\n", "---\nname: x\n---\n" + stamp + "body\n"},
      // The first closing line wins; later rules are body.
      {"---\na: 1\n---\n---\nb\n", "---\na: 1\n---\n" + stamp + "---\nb\n"},
      // Never closed, no front matter, a closing line that is not alone, empty content.
      {"---\nname: x\nbody\n", stamp + "---\nname: x\nbody\n"},
      {"# Title\n---\nx\n", stamp + "# Title\n---\nx\n"},
      {"---\nname: x\n--- \nbody\n", stamp + "---\nname: x\n--- \nbody\n"},
      {"", stamp},
      // The closing line is looked for after the opening line's four bytes.
      {"---\n---\nbody\n", stamp + "---\n---\nbody\n"},
      {"---\nname: x\n---", stamp + "---\nname: x\n---"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stampSkillVersion(c.content, "1.0"), c.want) << c.content;
  }
}

TEST(TargetDirTest, EveryProviderBelowHomeAndTheErrors) {
  // The home's own settings do not move the agents' directories.
  auto env = base::mapEnvironment(
      {{"HOME", "/h/me/"}, {"XDG_CONFIG_HOME", "/elsewhere"}, {"QV_HOME", "/elsewhere/qv"}});
  const std::pair<std::string, std::string> want[] = {{"generic", "/h/me/.config/agents/skills"},
                                                      {"pi", "/h/me/.pi/agent/skills"},
                                                      {"opencode", "/h/me/.config/opencode/skills"},
                                                      {"claude", "/h/me/.claude/skills"},
                                                      {"codex", "/h/me/.codex/skills"}};
  for (const auto& [provider, path] : want) {
    auto dir = TargetDir(env, provider);
    ASSERT_TRUE(dir) << dir.error().message();
    EXPECT_EQ(*dir, path);
  }
  auto bad = TargetDir(env, "cursor");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "unsupported skill target \"cursor\" (expected generic, pi, opencode, claude, or "
            "codex)");
  // An empty HOME and a missing HOME give the same error.
  for (const auto& vars :
       {std::map<std::string, std::string>{{"HOME", ""}}, std::map<std::string, std::string>{}}) {
    auto noHome = TargetDir(base::mapEnvironment(vars), "pi");
    ASSERT_FALSE(noHome);
    EXPECT_EQ(noHome.error().message(), "resolving user home directory: $HOME is not defined");
  }
}

TEST_F(SkillInstallTest, FirstInstallThenRepeat) {
  auto first = install(false, false);
  ASSERT_FALSE(first.error) << first.error->message();
  const auto& s = first.summary;
  EXPECT_EQ(s.provider, "claude");
  EXPECT_EQ(s.target_dir, target_);
  EXPECT_EQ(s.version, "2.2.0");
  // Only the target and the two skill directories are listed, not home or .claude, although those
  // are created above the target too.
  EXPECT_THAT(s.dirs_created, ElementsAre(target_, target_ + "/one", target_ + "/two"));
  EXPECT_THAT(s.files_written, ElementsAre(one(), two()));
  EXPECT_THAT(s.files_skipped, IsEmpty());
  ASSERT_EQ(s.file_reports.size(), 2u);
  EXPECT_EQ(s.file_reports[0].path, one());
  EXPECT_EQ(s.file_reports[0].status, "written");
  EXPECT_EQ(s.file_reports[1].status, "written");
  EXPECT_EQ(read(one()),
            "---\nname: one\ndescription: first\n---\n"
            "<!-- Installed by qv 2.2.0. -->\n\n# One\nbody\n");
  EXPECT_EQ(modeOf(one()), 0644u);
  EXPECT_EQ(modeOf(target_ + "/one"), 0755u);
  EXPECT_EQ(modeOf(target_), 0755u);

  // Make a rewrite visible: an unchanged file keeps this mode and mtime.
  ASSERT_EQ(::chmod(one().c_str(), 0600), 0);
  auto before = fs::last_write_time(one());
  // An identical tree writes nothing: both files are skipped and no directory is recorded.
  auto again = install(false, false);
  ASSERT_FALSE(again.error) << again.error->message();
  EXPECT_THAT(again.summary.dirs_created, IsEmpty());
  EXPECT_THAT(again.summary.files_written, IsEmpty());
  EXPECT_THAT(again.summary.files_skipped, ElementsAre(one(), two()));
  EXPECT_EQ(again.summary.file_reports[0].status, "up to date");
  EXPECT_EQ(again.summary.file_reports[1].status, "up to date");
  EXPECT_EQ(fs::last_write_time(one()), before);
  EXPECT_EQ(modeOf(one()), 0600u);
}

TEST_F(SkillInstallTest, ConflictsWithAndWithoutForceAndDryRun) {
  // Installing version 1.0 first makes every file differ from the 2.2.0 install that follows,
  // since only the stamp changes.
  ASSERT_FALSE(install(false, false, "1.0").error);
  ASSERT_EQ(::chmod(two().c_str(), 0600), 0);
  const std::string stale1 = read(one());
  const std::string stale2 = read(two());
  const std::string conflict =
      one() + " already exists and differs from the embedded skill (use --force to overwrite)";

  // A new version differs from every installed file: the first one stops the install.
  for (bool dryRun : {true, false}) {
    // A dry run is refused the same way as a real run. Each one stops at the first file and
    // changes nothing on disk.
    auto r = install(false, dryRun);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message(), conflict);
    ASSERT_EQ(r.summary.file_reports.size(), 1u);
    EXPECT_EQ(r.summary.file_reports[0].status, "would conflict");
    EXPECT_THAT(r.summary.files_written, IsEmpty());
    EXPECT_EQ(read(one()), stale1);
  }

  // A forced dry run reports both files as written while their contents stay as they were.
  auto dry = install(true, true);
  ASSERT_FALSE(dry.error) << dry.error->message();
  EXPECT_EQ(dry.summary.file_reports[0].status, "would write");
  EXPECT_EQ(dry.summary.file_reports[1].status, "would write");
  EXPECT_THAT(dry.summary.files_written, ElementsAre(one(), two()));
  EXPECT_EQ(read(one()), stale1);
  EXPECT_EQ(read(two()), stale2);

  // The forced overwrite keeps the 0600 mode set earlier, not the installer's 0644.
  auto forced = install(true, false);
  ASSERT_FALSE(forced.error) << forced.error->message();
  EXPECT_EQ(forced.summary.file_reports[1].status, "written");
  EXPECT_NE(read(two()).find("<!-- Installed by qv 2.2.0. -->"), std::string::npos);
  EXPECT_EQ(modeOf(two()), 0600u);  // overwritten in place

  // A changed file after an unchanged one: the first is reported up to date, the second stops
  // the install.
  ASSERT_TRUE(base::write_file(two(), "edited\n", 0644));
  auto stops = install(false, false);
  ASSERT_TRUE(stops.error);
  EXPECT_EQ(stops.error->message(), two() +
                                        " already exists and differs from the embedded skill (use "
                                        "--force to overwrite)");
  ASSERT_EQ(stops.summary.file_reports.size(), 2u);
  EXPECT_EQ(stops.summary.file_reports[0].status, "up to date");
  EXPECT_EQ(stops.summary.file_reports[1].status, "would conflict");
  EXPECT_THAT(stops.summary.files_skipped, ElementsAre(one()));
  EXPECT_EQ(read(two()), "edited\n");
}

TEST_F(SkillInstallTest, DryRunIntoAMissingDirectoryTouchesNothing) {
  auto r = install(false, true);
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_THAT(r.summary.dirs_created, ElementsAre(target_, target_ + "/one", target_ + "/two"));
  EXPECT_EQ(r.summary.file_reports[0].status, "would write");
  EXPECT_EQ(r.summary.file_reports[1].status, "would write");
  EXPECT_FALSE(fs::exists(tmp_ + "/home"));
}

TEST_F(SkillInstallTest, FailuresStopWithTheirMessages) {
  // The target is a file.
  fs::create_directories(tmp_ + "/home/.claude");
  ASSERT_TRUE(base::write_file(target_, "x", 0644));
  auto notDir = install(false, false);
  ASSERT_TRUE(notDir.error);
  EXPECT_EQ(notDir.error->message(), target_ + " exists and is not a directory");
  EXPECT_THAT(notDir.summary.file_reports, IsEmpty());
  fs::remove(target_);

  // A skill directory is a file.
  fs::create_directories(target_);
  ASSERT_TRUE(base::write_file(target_ + "/one", "x", 0644));
  // Even a dry run stats each directory, so a file in a skill directory's place fails there too.
  auto sub = install(false, true);
  ASSERT_TRUE(sub.error);
  EXPECT_EQ(sub.error->message(), target_ + "/one exists and is not a directory");
  fs::remove(target_ + "/one");

  // The file's place holds a directory: reading it fails with an empty status.
  fs::create_directories(one());
  // force is set, but the read failure comes before any comparison, so force does not matter here.
  auto unreadable = install(true, false);
  ASSERT_TRUE(unreadable.error);
  // Only the prefix is matched, because the operating-system cause after it varies.
  EXPECT_EQ(unreadable.error->message().rfind("reading existing " + one() + ": ", 0), 0u)
      << unreadable.error->message();
  ASSERT_EQ(unreadable.summary.file_reports.size(), 1u);
  EXPECT_EQ(unreadable.summary.file_reports[0].status, "");
  fs::remove_all(target_);

  // A parent that cannot be written.
  if (::geteuid() != 0) {
    fs::create_directories(target_);
    ASSERT_EQ(::chmod(target_.c_str(), 0555), 0);
    auto denied = install(false, false);
    ::chmod(target_.c_str(), 0755);
    ASSERT_TRUE(denied.error);
    EXPECT_EQ(denied.error->message().rfind("creating directory " + target_ + "/one: ", 0), 0u)
        << denied.error->message();
  }
}

}  // namespace
}  // namespace qv::skillinstall
