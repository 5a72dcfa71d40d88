#include "base/json.hpp"
#include "cli/common.hpp"
#include "cli/handlers.hpp"
#include "cli/skills.hpp"
#include "embedded/skillAssets.hpp"
#include "skillinstall/installer.hpp"

#include <fmt/format.h>

#include <ostream>

#ifndef QV_VERSION
#define QV_VERSION "dev"
#endif

namespace qv::cli {
namespace {

// skillInstallOutput: the --json document of qv skill; empty lists are left out.
base::Json skillInstallOutput(const skillinstall::Summary& s) {
  base::Json doc = base::Json::object();
  doc["provider"] = s.provider;
  doc["target_dir"] = s.target_dir;
  doc["version"] = s.version;
  if (!s.dirs_created.empty()) doc["dirs_created"] = s.dirs_created;
  if (!s.files_written.empty()) doc["files_written"] = s.files_written;
  if (!s.files_skipped.empty()) doc["files_skipped"] = s.files_skipped;
  if (!s.file_reports.empty()) {
    base::Json reports = base::Json::array();
    for (const auto& r : s.file_reports)
      reports.push_back({{"path", r.path}, {"status", r.status}});
    doc["file_reports"] = std::move(reports);
  }
  return doc;
}

void printSkillInstall(std::ostream& out, const skillinstall::Summary& s, bool dryRun) {
  if (dryRun) out << "Dry run — no changes made.\n\n";
  out << "Target: " << s.target_dir << "\n";
  out << "Version: " << s.version << "\n";
  if (!s.file_reports.empty()) {
    out << "Files:\n";
    for (const auto& r : s.file_reports) out << fmt::format("  {:<14} {}\n", r.status, r.path);
  }
  if (!s.dirs_created.empty()) {
    out << "Created directories:\n";
    for (const auto& d : s.dirs_created) out << "  " << d << "\n";
  }
}

}  // namespace

std::vector<skillinstall::SkillFile> embeddedSkills() {
  std::vector<skillinstall::SkillFile> tree;
  for (const auto& f : skillAssets()) tree.push_back({f.path, f.data});
  return tree;
}

// qv skill <provider>: installs the embedded skills into the provider's skills directory and
// prints the summary, also when the install stopped part way.
Result<int> runSkill(Invocation& inv) {
  const std::string& provider = inv.args.at(0);
  auto target = skillinstall::TargetDir(inv.world.env, provider);
  if (!target) return base::fail(std::move(target).error());
  // The generic directory is shared by several agents and always takes the current copies.
  bool force = inv.flagBool("force") || provider == "generic";
  bool dryRun = inv.flagBool("dry-run");
  auto tree = embeddedSkills();
  auto result = skillinstall::Install(provider, tree, *target, QV_VERSION, force, dryRun);
  if (inv.json()) {
    printJSON(inv, skillInstallOutput(result.summary));
  } else {
    printSkillInstall(inv.term.out, result.summary, dryRun);
    inv.term.out.flush();
  }
  if (result.error) return base::fail(std::move(*result.error));
  return 0;
}

}  // namespace qv::cli
