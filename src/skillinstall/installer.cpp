/*
 * Copies an in-memory skill tree into a provider's skills directory. Install gets the walk order
 * from walk, checks or creates each directory with ensureDir, and hands each file to writeFile,
 * which decides whether to write, skip or refuse it. The Summary is the state shared by these
 * steps: ensureDir fills dirs_created, and Install sorts each file into a list by its step's
 * Action. The first failure stops the walk and is returned together with the summary so far.
 */
#include "skillinstall/installer.hpp"

#include "base/files.hpp"
#include "base/quote.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <utility>

namespace qv::skillinstall {
namespace {

constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;
// Only files with exactly this base name get the version stamp; every other file is copied byte
// for byte.
constexpr std::string_view kSkillFileName = "SKILL.md";

// One step of the walk: a directory to ensure, or a file with its bytes. data is empty for
// directories and points into the caller's tree, so the tree must outlive the entries.
struct Entry {
  std::string path;
  bool dir = false;
  std::string_view data;
};

// Splits at every slash and keeps empty parts: "a/b" gives {"a","b"}, "a/" gives {"a",""}, and ""
// gives one empty part.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  while (true) {
    auto slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// The tree as a recursive walk of sorted listings sees it: every directory before its
// contents, the entries of one directory by name.
std::vector<Entry> walk(std::span<const SkillFile> tree) {
  // Each parent directory gets an entry only once, however many files share it; a path with no
  // slash adds only its file.
  std::set<std::string> dirs;
  std::vector<Entry> entries;
  for (const auto& file : tree) {
    std::string_view path = file.path;
    for (auto slash = path.find('/'); slash != std::string_view::npos;
         slash = path.find('/', slash + 1)) {
      if (dirs.insert(std::string(path.substr(0, slash))).second) {
        entries.push_back({std::string(path.substr(0, slash)), true, {}});
      }
    }
    entries.push_back({std::string(path), false, file.data});
  }
  // Comparing component lists instead of whole strings puts a directory before everything in it,
  // because a shorter list that is a prefix sorts first. It also keeps "a/x" ahead of "a-b/x",
  // which plain string order would reverse because '-' sorts below '/'. For the test tree the
  // order is one, one/SKILL.md, two, two/SKILL.md.
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return components(a.path) < components(b.path); });
  return entries;
}

std::string baseName(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A directory that already exists is not recorded. A missing one is recorded even in a dry run,
// where nothing is created. Only the path asked for is recorded, not any parents created along
// with it. A stat failure other than ENOENT stops the install.
Result<> ensureDir(const std::string& path, bool dryRun, Summary& summary) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::fail(path + " exists and is not a directory");
  }
  if (errno != ENOENT) {
    return base::wrap("checking directory " + path, base::os_error("stat", path, errno));
  }
  if (!dryRun) {
    if (auto made = base::make_dirs(path, kDirMode); !made) {
      return base::wrap("creating directory " + path, std::move(made).error());
    }
  }
  summary.dirs_created.push_back(path);
  return {};
}

// Action none keeps the path out of both summary lists; the status is empty unless the caller
// passes one.
FileStep failed(base::Error error, std::string status = "") {
  return {Action::none, std::move(status), std::move(error)};
}

}  // namespace

Result<std::string> TargetDir(const base::Getenv& env, std::string_view provider) {
  static const std::pair<std::string_view, std::string_view> kDirs[] = {
      {"generic", ".config/agents/skills"},
      {"pi", ".pi/agent/skills"},
      {"opencode", ".config/opencode/skills"},
      {"claude", ".claude/skills"},
      {"codex", ".codex/skills"}};
  for (const auto& [name, dir] : kDirs) {
    if (name != provider) continue;
    // HOME is read only for a known provider, so an unknown name fails with the unsupported
    // message even when HOME is unset. An empty HOME counts as undefined.
    auto home = base::envOr(env, "HOME", "");
    if (home.empty()) {
      return base::fail("resolving user home directory: $HOME is not defined");
    }
    return base::join_path(home, dir);
  }
  return base::fail("unsupported skill target " + base::quote(provider) +
                    " (expected generic, pi, opencode, claude, or codex)");
}

std::string stampSkillVersion(std::string_view content, std::string_view version) {
  const std::string stamp = "<!-- Installed by qv " + std::string(version) + ". -->\n\n";
  // Front matter counts only when the content opens with the exact line "---". For "---\nname:
  // x\n---\nbody\n" the close is found at 11, after is 16, and the stamp goes right before "body".
  if (content.starts_with("---\n")) {
    // The closing line: the first "\n---\n" after the four bytes of the opening line.
    auto close = content.find("\n---\n", 4);
    if (close != std::string_view::npos) {
      auto after = close + 5;
      return std::string(content.substr(0, after)) + stamp + std::string(content.substr(after));
    }
  }
  return stamp + std::string(content);
}

FileStep writeFile(const std::string& path, std::string_view content, bool force, bool dryRun) {
  auto current = base::read_file(path);
  // A read error other than not_found, such as the path being a directory, fails with an empty
  // status and writes nothing.
  if (!current && !current.error().is(base::Errc::not_found)) {
    return failed(std::move(current.error()).wrap("reading existing " + path));
  }
  if (current) {
    if (*current == content) return {Action::skipped, "up to date", std::nullopt};
    // A differing file is refused before dryRun is checked, so a dry run reports the same conflict
    // a real run would.
    if (!force) {
      return failed(
          base::Error(path + " already exists and differs from the embedded skill (use --force "
                             "to overwrite)"),
          "would conflict");
    }
    if (dryRun) return {Action::written, "would write", std::nullopt};
    // Replaced whole; the file keeps its mode.
    if (auto w = base::write_file_atomic(path, content, {.mode = kFileMode}); !w) {
      return failed(std::move(w.error()).wrap("overwriting " + path));
    }
    return {Action::written, "written", std::nullopt};
  }
  if (dryRun) return {Action::written, "would write", std::nullopt};
  // A new file gets its parent created first, so writeFile also works when called on its own.
  std::string parent = base::dir_name(path);
  if (auto made = base::make_dirs(parent, kDirMode); !made) {
    return failed(std::move(made.error()).wrap("creating directory " + parent));
  }
  if (auto w = base::write_file_atomic(path, content, {.mode = kFileMode}); !w) {
    return failed(std::move(w.error()).wrap("writing " + path));
  }
  return {Action::written, "written", std::nullopt};
}

InstallResult Install(std::string_view provider, std::span<const SkillFile> tree,
                      const std::string& targetDir, std::string_view version, bool force,
                      bool dryRun) {
  InstallResult result;
  Summary& summary = result.summary;
  // The header fields are set before any step, so a result that stops early still names its
  // provider, target and version.
  summary.provider = provider;
  summary.target_dir = targetDir;
  summary.version = version;

  if (auto made = ensureDir(targetDir, dryRun, summary); !made) {
    result.error = std::move(made).error();
    return result;
  }
  for (const auto& entry : walk(tree)) {
    std::string target = base::join_path(targetDir, entry.path);
    if (entry.dir) {
      if (auto made = ensureDir(target, dryRun, summary); !made) {
        result.error = std::move(made).error();
        return result;
      }
      continue;
    }
    std::string content = baseName(entry.path) == kSkillFileName
                              ? stampSkillVersion(entry.data, version)
                              : std::string(entry.data);
    FileStep step = writeFile(target, content, force, dryRun);
    // The report is added before the error check, so the file that stopped the install is the last
    // report and keeps its status.
    summary.file_reports.push_back({target, step.status});
    if (step.error) {
      result.error = std::move(step.error);
      return result;
    }
    if (step.action == Action::skipped) summary.files_skipped.push_back(target);
    if (step.action == Action::written) summary.files_written.push_back(target);
  }
  return result;
}

}  // namespace qv::skillinstall
