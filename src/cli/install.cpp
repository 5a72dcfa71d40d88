/*
 * Implements qv install. It runs the compose installer, then moves every project and fork onto the
 * configured root domain, and prints one report as text or JSON. The installer gets two callbacks:
 * CheckEngine, which asks the Docker engine for its API version, and Note, which writes to
 * standard error. An InstallResult can carry both a summary and an error. A summary is printed
 * even when an error came with it; that error is returned only after printing, and problems from
 * the project move are returned after that.
 */
#include "base/json.hpp"
#include "cli/common.hpp"
#include "cli/handlers.hpp"
#include "compose/installer.hpp"
#include "docker/client.hpp"
#include "project/domain.hpp"

#include <fmt/format.h>

#include <ostream>

namespace qv::cli {
namespace {

// Each report becomes a {path, status} object.
base::Json reportsJSON(const std::vector<compose::FileReport>& reports) {
  base::Json list = base::Json::array();
  for (const auto& r : reports) list.push_back({{"path", r.path}, {"status", r.status}});
  return list;
}

// installOutput: the --json document of qv install; empty lists are left out.
base::Json installOutput(const compose::Summary& s,
                         const std::vector<compose::FileReport>& projectReports) {
  base::Json doc = base::Json::object();
  if (!s.DirsCreated.empty()) doc["dirs_created"] = s.DirsCreated;
  if (!s.FilesWritten.empty()) doc["files_written"] = s.FilesWritten;
  if (!s.FilesSkipped.empty()) doc["files_skipped"] = s.FilesSkipped;
  doc["state_init"] = s.StateInit;
  doc["config_init"] = s.ConfigInit;
  if (!s.FileReports.empty()) doc["file_reports"] = reportsJSON(s.FileReports);
  if (!s.CertificateReports.empty()) {
    doc["certificate_reports"] = reportsJSON(s.CertificateReports);
  }
  if (!projectReports.empty()) doc["project_reports"] = reportsJSON(projectReports);
  return doc;
}

void printReports(std::ostream& out, const std::vector<compose::FileReport>& reports) {
  // The status is left-aligned in 15 characters so that the paths line up.
  for (const auto& r : reports) out << fmt::format("  {:<15} {}\n", r.status, r.path);
}

void printInstallSummary(std::ostream& out, const compose::Summary& s,
                         const std::vector<compose::FileReport>& projectReports, bool dryRun) {
  if (dryRun) out << "Dry run — no changes made.\n\n";
  bool files = !s.FileReports.empty();
  if (files) {
    out << "Files:\n";
    printReports(out, s.FileReports);
  }
  if (!s.CertificateReports.empty()) {
    out << "\nCertificates:\n";
    printReports(out, s.CertificateReports);
  }
  if (!projectReports.empty()) {
    out << "\nProjects and forks on the root domain:\n";
    printReports(out, projectReports);
  }
  bool dirs = !s.DirsCreated.empty();
  if (dirs) {
    // The blank line before the directories, config and state sections is written only when one of
    // those earlier sections was printed.
    if (files) out << "\n";
    out << (dryRun ? "Would create directories:\n" : "Created directories:\n");
    for (const auto& d : s.DirsCreated) out << "  " << d << "\n";
  }
  if (s.ConfigInit) {
    if (files || dirs) out << "\n";
    out << (dryRun ? "Would initialise" : "Initialised") << " config: ~/.config/qv/config.json\n";
  }
  if (s.StateInit) {
    if (files || dirs || s.ConfigInit) out << "\n";
    out << (dryRun ? "Would initialise" : "Initialised") << " state: ~/.config/qv/state.json\n";
  }
  // Skipped files are counted only for a real run, not a dry run.
  if (!dryRun && !s.FilesSkipped.empty()) {
    out << fmt::format("\nSkipped {} unchanged file(s).\n", s.FilesSkipped.size());
  }
}

}  // namespace

Result<int> runInstall(Invocation& inv) {
  auto installer = compose::NewDefaultInstaller(inv.world.env);
  if (!installer) return base::wrap("creating installer", std::move(installer).error());
  // The stack needs an engine that answers; install finds out before it writes anything.
  installer->CheckEngine = [&inv]() -> Result<> {
    // The engine is tested by asking for its API version. The lambda captures inv by reference, so
    // the installer must not call it after runInstall returns.
    auto client = docker::Client::fromEnvironment(inv.world.env);
    if (!client) return base::wrap("checking the Docker engine", std::move(client).error());
    auto version = client->apiVersion(inv.stop);
    if (!version) return base::wrap("checking the Docker engine", std::move(version).error());
    return {};
  };
  installer->Note = [&inv](std::string_view note) { inv.term.err << note << "\n"; };

  bool dryRun = inv.flagBool("dry-run");
  compose::InstallResult result = installer->Install(inv.flagBool("force"), dryRun);
  // Without a summary the error is returned at once and nothing is printed.
  if (!result.summary) return base::fail(std::move(*result.error));

  // Once the stack is on the root domain, every project and fork follows it: after `config
  // set-domain`, their generated files still name the former one.
  std::vector<compose::FileReport> projectReports;
  std::vector<std::string> problems;
  // The project move runs only when the installer reported no error, so a failed install leaves
  // projects as they were.
  if (!result.error) {
    auto cfg = loadQuorvaneConfig(inv);
    if (!cfg) return base::fail(std::move(cfg).error());
    auto states = quorvaneStateManager(inv);
    if (!states) return base::fail(std::move(states).error());
    // dryRun is passed on, so a dry run reports files as "would rewrite" instead of "rewritten".
    auto moved = project::moveToRootDomain(inv.world.env, *states, cfg->RootDomain, dryRun);
    if (!moved) return base::wrap("moving projects to the root domain", std::move(moved).error());
    for (const auto& file : moved->Rewritten) {
      projectReports.push_back({file, dryRun ? "would rewrite" : "rewritten"});
    }
    problems = std::move(moved->Problems);
  }

  if (inv.json()) {
    printJSON(inv, installOutput(*result.summary, projectReports));
  } else {
    printInstallSummary(inv.term.out, *result.summary, projectReports, dryRun);
  }
  // The install error is returned only after the summary is printed, so partial progress is still
  // shown.
  if (result.error) return base::fail(std::move(*result.error));
  if (!problems.empty()) {
    std::string message;
    // Problems are joined into one failure message with a newline between each; two problems give
    // two lines.
    for (const auto& p : problems) message += (message.empty() ? "" : "\n") + p;
    return base::fail(message);
  }
  return 0;
}

}  // namespace qv::cli
