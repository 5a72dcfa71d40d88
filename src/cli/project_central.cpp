/*
 * Resolves the checkout, runs the given step on it and prints the step's report, as one JSON
 * document or as text lines. A failure of either the resolution or the step is returned unchanged.
 */
#include "cli/project_central.hpp"

#include "base/quote.hpp"
#include "cli/common.hpp"
#include "cli/project.hpp"

namespace qv::cli {

Result<int> runCentralStep(Invocation& inv, const CentralStep& step) {
  auto identity = resolveProjectIdentity(inv);
  if (!identity) return base::fail(std::move(identity).error());
  auto report = step(*identity);
  if (!report) return base::fail(std::move(report).error());
  const CentralReport& r = *report;
  if (inv.json()) {
    base::Json j = base::Json::object();
    j["project"] = r.project;
    j["path"] = r.path;
    j["config_dir"] = r.configDir;
    j["env_file"] = r.envFile;
    j["compose_file"] = r.composeFile;
    // The command's own fields go after the file keys and before operations.
    for (const auto& [key, value] : r.fields.items()) j[key] = value;
    j["operations"] = r.operations;
    printJSON(inv, j);
    return 0;
  }
  // The lines name checkout paths, which may hold anything a directory name can.
  for (const auto& line : r.operations) inv.term.out << base::shown(line) << "\n";
  inv.term.out << base::shown(r.summary) << "\n";
  // Flushed so that the full report is written before the command returns.
  inv.term.out.flush();
  return 0;
}

}  // namespace qv::cli
