// qv skill run as the built binary with a temporary HOME: where each agent's copy goes, what a
// first, repeated, conflicting, forced and dry install print and change.
#include "base/files.hpp"
#include "base/json.hpp"
#include "tests/support/run_qv.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace qv::testing {
namespace {

namespace fs = std::filesystem;

// Fixture for the skill tests. gtest builds a new fixture for each test, so each test starts with
// an empty temporary HOME of its own.
class Skill : public ::testing::Test {
 protected:
  // Runs the built binary with HOME at the temporary directory. XDG_CONFIG_HOME and QV_HOME point
  // at paths inside it that no test creates, so any use of them would leave a directory behind.
  // EveryProviderDirectoryBelowHome checks that none appears.
  RunResult qv(const std::vector<std::string>& args) {
    RunOptions o;
    o.env["HOME"] = home_.path();
    // Neither of these moves the skills directories.
    o.env["XDG_CONFIG_HOME"] = home_.file("xdg");
    o.env["QV_HOME"] = home_.file("qvhome");
    return runQv(args, o);
  }
  // Joins the claude skills root under HOME with `rest`. For example, "/quorvane" gives
  // HOME/.claude/skills/quorvane, and the default empty `rest` gives the root itself.
  std::string claude(const std::string& rest = "") const {
    return home_.path() + "/.claude/skills" + rest;
  }
  std::string skillFile() const { return claude("/quorvane/SKILL.md"); }
  std::string explainerFile() const { return claude("/quorvane-explainer/SKILL.md"); }
  TempDir home_;
};

// The steps run in order. The dry run comes first, while nothing exists, so it can list every
// directory. The real install then creates them, and the repeat finds both files unchanged.
TEST_F(Skill, FirstInstallRepeatAndDryRun) {
  auto dry = qv({"skill", "claude", "--dry-run"});
  ASSERT_EQ(dry.code, 0) << describe(dry);
  // The dry run prints the same summary as a real install, with "would write" in place of
  // "written". Directories are listed parent first, the skills root before each skill directory.
  EXPECT_EQ(dry.out,
            "Dry run — no changes made.\n\n"
            "Target: " +
                claude() +
                "\n"
                "Version: dev\n"
                "Files:\n"
                "  would write    " +
                skillFile() +
                "\n"
                "  would write    " +
                explainerFile() +
                "\n"
                "Created directories:\n"
                "  " +
                claude() +
                "\n"
                "  " +
                claude("/quorvane") +
                "\n"
                "  " +
                claude("/quorvane-explainer") + "\n");
  // The dry run must leave no trace. Even the top .claude directory stays absent.
  EXPECT_FALSE(fs::exists(home_.path() + "/.claude"));

  auto first = qv({"skill", "claude"});
  ASSERT_EQ(first.code, 0) << describe(first);
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(first.out, "Target: " + claude() +
                           "\n"
                           "Version: dev\n"
                           "Files:\n"
                           "  written        " +
                           skillFile() +
                           "\n"
                           "  written        " +
                           explainerFile() +
                           "\n"
                           "Created directories:\n"
                           "  " +
                           claude() +
                           "\n"
                           "  " +
                           claude("/quorvane") +
                           "\n"
                           "  " +
                           claude("/quorvane-explainer") + "\n");
  // Each document: its front matter, the stamp, a blank line, the body.
  auto doc = readFile(skillFile());
  // rfind with position 0 can only match at the start, so a result of 0 means the file begins with
  // this front matter. The first 200 characters are printed on failure.
  EXPECT_EQ(doc.rfind("---\nname: quorvane\ndescription: ", 0), 0u) << doc.substr(0, 200);
  // The install stamp names the version "dev". It follows the closing front-matter line and is
  // followed by a blank line and a heading.
  EXPECT_NE(doc.find("\n---\n<!-- Installed by qv dev. -->\n\n# "), std::string::npos);
  auto explainer = readFile(explainerFile());
  EXPECT_EQ(explainer.rfind("---\nname: quorvane-explainer\ndescription: ", 0), 0u);
  EXPECT_NE(explainer.find("\n---\n<!-- Installed by qv dev. -->\n\n# "), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat(skillFile().c_str(), &st), 0);
  // Masking with 0777 keeps only the permission bits, which must be rw-r--r--.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // The JSON output is compared exactly: key order and four-space indentation included. On a
  // repeat install both paths are under files_skipped, with status "up to date".
  auto again = qv({"skill", "claude", "--json"});
  ASSERT_EQ(again.code, 0) << describe(again);
  EXPECT_EQ(again.out,
            "{\n"
            "    \"provider\": \"claude\",\n"
            "    \"target_dir\": \"" +
                claude() +
                "\",\n"
                "    \"version\": \"dev\",\n"
                "    \"files_skipped\": [\n"
                "        \"" +
                skillFile() +
                "\",\n"
                "        \"" +
                explainerFile() +
                "\"\n"
                "    ],\n"
                "    \"file_reports\": [\n"
                "        {\n"
                "            \"path\": \"" +
                skillFile() +
                "\",\n"
                "            \"status\": \"up to date\"\n"
                "        },\n"
                "        {\n"
                "            \"path\": \"" +
                explainerFile() +
                "\",\n"
                "            \"status\": \"up to date\"\n"
                "        }\n"
                "    ]\n"
                "}\n");
}

// Covers a locally changed file refused without --force, written with it, and the generic provider
// overwriting without it.
TEST_F(Skill, ChangedFilesConflictUnlessForcedAndGenericAlwaysUpdates) {
  ASSERT_EQ(qv({"skill", "claude"}).code, 0);
  // Makes the installed skill differ from the embedded one.
  writeFile(skillFile(), "my own notes\n");
  const std::string conflict =
      skillFile() +
      " already exists and differs from the embedded skill (use --force to overwrite)";

  // A plain run and a dry run both fail with code 1 and keep the user's text. The file listing
  // stops at the conflicting file, so the explainer is not printed.
  for (bool dryRun : {false, true}) {
    std::vector<std::string> args = {"skill", "claude"};
    if (dryRun) args.push_back("--dry-run");
    auto r = qv(args);
    EXPECT_EQ(r.code, 1) << describe(r);
    EXPECT_EQ(r.out, std::string(dryRun ? "Dry run — no changes made.\n\n" : "") +
                         "Target: " + claude() + "\nVersion: dev\nFiles:\n  would conflict " +
                         skillFile() + "\n");
    // The message goes to stderr twice: once after "Error: " and once on its own.
    EXPECT_EQ(r.err, "Error: " + conflict + "\n" + conflict + "\n");
    EXPECT_EQ(readFile(skillFile()), "my own notes\n");
  }

  // --force combined with --dry-run exits 0 and reports what it would write. The unchanged
  // explainer shows as up to date, and the user's text still stays in place.
  auto forcedDry = qv({"skill", "claude", "--force", "--dry-run"});
  ASSERT_EQ(forcedDry.code, 0) << describe(forcedDry);
  EXPECT_NE(forcedDry.out.find("  would write    " + skillFile() + "\n"), std::string::npos);
  EXPECT_NE(forcedDry.out.find("  up to date     " + explainerFile() + "\n"), std::string::npos);
  EXPECT_EQ(readFile(skillFile()), "my own notes\n");

  auto forced = qv({"skill", "claude", "--force"});
  ASSERT_EQ(forced.code, 0) << describe(forced);
  EXPECT_NE(forced.out.find("  written        " + skillFile() + "\n"), std::string::npos);
  // The forced write puts back the embedded content with its stamp.
  EXPECT_NE(readFile(skillFile()).find("<!-- Installed by qv dev. -->"), std::string::npos);

  // generic is shared by several agents and takes the current copies without --force.
  ASSERT_EQ(qv({"skill", "generic"}).code, 0);
  const std::string generic = home_.path() + "/.config/agents/skills/quorvane/SKILL.md";
  writeFile(generic, "stale\n");
  auto update = qv({"skill", "generic"});
  ASSERT_EQ(update.code, 0) << describe(update);
  EXPECT_NE(update.out.find("  written        " + generic + "\n"), std::string::npos);
  // After the update, the generic copy holds exactly the same bytes as the claude copy.
  EXPECT_EQ(readFile(generic), readFile(skillFile()));
}

// All five providers install into one HOME. Their directories do not overlap, so each run is a
// first install.
TEST_F(Skill, EveryProviderDirectoryBelowHome) {
  const std::pair<std::string, std::string> providers[] = {{"generic", "/.config/agents/skills"},
                                                           {"pi", "/.pi/agent/skills"},
                                                           {"opencode", "/.config/opencode/skills"},
                                                           {"claude", "/.claude/skills"},
                                                           {"codex", "/.codex/skills"}};
  for (const auto& [provider, dir] : providers) {
    SCOPED_TRACE(provider);
    auto r = qv({"skill", provider, "--json"});
    ASSERT_EQ(r.code, 0) << describe(r);
    auto doc = base::parse_json(r.out);
    ASSERT_EQ(doc.error, "") << r.out;
    EXPECT_EQ(doc.value["provider"], provider);
    EXPECT_EQ(doc.value["target_dir"], home_.path() + dir);
    // A first install writes both skill files, so files_written holds two paths.
    EXPECT_EQ(doc.value["files_written"].size(), 2u);
    EXPECT_TRUE(fs::exists(home_.path() + dir + "/quorvane/SKILL.md"));
    EXPECT_TRUE(fs::exists(home_.path() + dir + "/quorvane-explainer/SKILL.md"));
  }
  // No provider uses XDG_CONFIG_HOME or QV_HOME, so neither path is ever created.
  EXPECT_FALSE(fs::exists(home_.file("xdg")));
  EXPECT_FALSE(fs::exists(home_.file("qvhome")));
}

// Covers input that is rejected: an unknown provider, and a target path that exists as a file.
TEST_F(Skill, RefusedBeforeAnythingIsTouched) {
  // An unknown provider fails before any summary is printed, leaving stdout empty.
  auto unknown = qv({"skill", "cursor"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.out, "");
  const std::string msg = "invalid argument \"cursor\" for \"qv skill\"";
  EXPECT_EQ(unknown.err, "Error: " + msg + "\n" + msg + "\n");

  // A target that is a file stops the install with its message and the summary so far.
  fs::create_directories(home_.path() + "/.codex");
  // The codex skills path is made a regular file, so the target directory cannot be created.
  writeFile(home_.path() + "/.codex/skills", "not a directory");
  auto blocked = qv({"skill", "codex"});
  EXPECT_EQ(blocked.code, 1);
  // Only the target and version lines reach stdout before the error.
  EXPECT_EQ(blocked.out, "Target: " + home_.path() + "/.codex/skills\nVersion: dev\n");
  const std::string notDir = home_.path() + "/.codex/skills exists and is not a directory";
  EXPECT_EQ(blocked.err, "Error: " + notDir + "\n" + notDir + "\n");
  // The failed install touched no other provider's directory.
  EXPECT_FALSE(fs::exists(home_.path() + "/.claude"));
}

}  // namespace
}  // namespace qv::testing
