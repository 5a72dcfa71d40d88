#include "cli/common.hpp"
#include "cli/handlers.hpp"
#include "cli/project_central.hpp"
#include "project/migrate.hpp"

namespace qv::cli {

// qv project migrate: the checkout's old generated files to the central directory, and the
// checkout recorded as the project's active path.
Result<int> runProjectMigrate(Invocation& inv) {
  const bool dryRun = inv.flagBool("dry-run");
  const bool force = inv.flagBool("force");
  const bool removeLocal = inv.flagBool("remove-local");
  return runCentralStep(
      inv, [&](const project::projectIdentity& identity) -> Result<CentralReport> {
        auto out =
            project::migrateProject(inv.world.env, identity, dryRun, force, removeLocal, false);
        if (!out) return base::fail(std::move(out).error());
        CentralReport report = centralReport(*out);
        report.fields["dry_run"] = out->DryRun;
        report.fields["removed_local"] = out->RemovedLocal;
        report.summary = out->DryRun
                             ? "Dry run complete for project '" + out->Project + "'."
                             : "Project '" + out->Project + "' migrated to " + out->ConfigDir + ".";
        return report;
      });
}

}  // namespace qv::cli
