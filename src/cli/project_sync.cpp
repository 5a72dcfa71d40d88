#include "cli/common.hpp"
#include "cli/handlers.hpp"
#include "cli/project_central.hpp"
#include "project/migrate.hpp"

namespace qv::cli {

// qv project sync: the checkout made ready to run from the central configuration; nothing is
// started or stopped and the state is not touched.
Result<int> runProjectSync(Invocation& inv) {
  return runCentralStep(
      inv, [&inv](const project::projectIdentity& identity) -> Result<CentralReport> {
        auto out = project::syncProject(inv.world.env, identity);
        if (!out) return base::fail(std::move(out).error());
        CentralReport report = centralReport(*out);
        report.fields["migrated"] = out->Migrated;
        report.summary = "Project '" + out->Project + "' is synced for " + out->Path + ".";
        return report;
      });
}

}  // namespace qv::cli
