#include "cli/common.hpp"
#include "cli/handlers.hpp"
#include "cli/project.hpp"
#include "project/migrate.hpp"

namespace qv::cli {
namespace {

base::Json projectMigrateJSON(const project::projectMigrateOutput& o) {
  base::Json j = base::Json::object();
  j["project"] = o.Project;
  j["path"] = o.Path;
  j["config_dir"] = o.ConfigDir;
  j["env_file"] = o.EnvFile;
  j["compose_file"] = o.ComposeFile;
  j["dry_run"] = o.DryRun;
  j["removed_local"] = o.RemovedLocal;
  j["operations"] = o.Operations;
  return j;
}

void printProjectMigrate(Invocation& inv, const project::projectMigrateOutput& o) {
  if (inv.json()) {
    printJSON(inv, projectMigrateJSON(o));
    return;
  }
  for (const auto& line : o.Operations) inv.term.out << line << "\n";
  if (o.DryRun) {
    inv.term.out << "Dry run complete for project '" << o.Project << "'.\n";
  } else {
    inv.term.out << "Project '" << o.Project << "' migrated to " << o.ConfigDir << ".\n";
  }
  inv.term.out.flush();
}

}  // namespace

// qv project migrate: the checkout's old generated files to the central directory, and the
// checkout recorded as the project's active path.
Result<int> runProjectMigrate(Invocation& inv) {
  auto identity = resolveProjectIdentity(inv);
  if (!identity) return base::fail(std::move(identity).error());
  auto out = project::migrateProject(*identity, inv.flagBool("dry-run"), inv.flagBool("force"),
                                     inv.flagBool("remove-local"), false);
  if (!out) return base::fail(std::move(out).error());
  printProjectMigrate(inv, *out);
  return 0;
}

}  // namespace qv::cli
