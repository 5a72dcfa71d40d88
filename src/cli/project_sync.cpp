#include "cli/common.hpp"
#include "cli/handlers.hpp"
#include "cli/project.hpp"
#include "project/migrate.hpp"

namespace qv::cli {
namespace {

base::Json projectSyncJSON(const project::projectSyncOutput& o) {
  base::Json j = base::Json::object();
  j["project"] = o.Project;
  j["path"] = o.Path;
  j["config_dir"] = o.ConfigDir;
  j["env_file"] = o.EnvFile;
  j["compose_file"] = o.ComposeFile;
  j["migrated"] = o.Migrated;
  j["operations"] = o.Operations;
  return j;
}

void printProjectSync(Invocation& inv, const project::projectSyncOutput& o) {
  if (inv.json()) {
    printJSON(inv, projectSyncJSON(o));
    return;
  }
  for (const auto& line : o.Operations) inv.term.out << line << "\n";
  inv.term.out << "Project '" << o.Project << "' is synced for " << o.Path << ".\n";
  inv.term.out.flush();
}

}  // namespace

// qv project sync: the checkout made ready to run from the central configuration; nothing is
// started or stopped and the state is not touched.
Result<int> runProjectSync(Invocation& inv) {
  auto identity = resolveProjectIdentity(inv);
  if (!identity) return base::fail(std::move(identity).error());
  auto out = project::syncProject(*identity);
  if (!out) return base::fail(std::move(out).error());
  printProjectSync(inv, *out);
  return 0;
}

}  // namespace qv::cli
