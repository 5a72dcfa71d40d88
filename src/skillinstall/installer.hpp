#pragma once

#include "base/env.hpp"
#include "base/error.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Installs the agent skill documents that qv carries into a coding agent's global skills
// directory, stamping every SKILL.md with the installing version and refusing to overwrite
// files that were changed unless forced.
namespace qv::skillinstall {

using base::Result;

// One file of the skill tree: its path relative to the target directory (forward slashes) and
// its bytes.
struct SkillFile {
  std::string_view path;
  std::string_view data;
};

// One target file and what happened to it: "written", "would write", "up to date",
// "would conflict", or "" when its handling failed otherwise.
struct FileReport {
  std::string path;
  std::string status;
};

// What one install did, or in a dry run would do.
struct Summary {
  std::string provider;
  std::string target_dir;
  std::string version;
  std::vector<std::string> dirs_created;
  std::vector<std::string> files_written;
  std::vector<std::string> files_skipped;
  std::vector<FileReport> file_reports;
};

// The summary is always there, complete as far as the install went; `error` is set when the
// install stopped.
struct InstallResult {
  Summary summary;
  std::optional<base::Error> error;
};

// The global skills directory of a provider below the HOME that `env` reads. Errors: "resolving
// user home directory: <cause>", or "unsupported skill target <quoted> (expected generic, pi,
// opencode, claude, or codex)".
Result<std::string> TargetDir(const base::Getenv& env, std::string_view provider);

// Copies the tree into the target directory (files in lexical order of their paths, each
// directory ensured before its contents) and stops at the first file that fails.
InstallResult Install(std::string_view provider, std::span<const SkillFile> tree,
                      const std::string& targetDir, std::string_view version, bool force,
                      bool dryRun);

// The content with the line "<!-- Installed by qv <version>. -->" and a blank line put right
// after a closed YAML front matter, or before the content when there is none.
std::string stampSkillVersion(std::string_view content, std::string_view version);

// The decision of one file step; it chooses the summary list the path goes to.
enum class Action { none, written, skipped };

struct FileStep {
  Action action = Action::none;
  std::string status;
  std::optional<base::Error> error;
};

// Writes one file unless an identical one is there; a differing file is refused without force
// ("%s already exists and differs from the embedded skill (use --force to overwrite)").
FileStep writeFile(const std::string& path, std::string_view content, bool force, bool dryRun);

}  // namespace qv::skillinstall
