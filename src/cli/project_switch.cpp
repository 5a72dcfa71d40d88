#include "base/quote.hpp"
#include "cli/common.hpp"
#include "cli/handlers.hpp"
#include "cli/project.hpp"
#include "cli/project_compose.hpp"
#include "paths/paths.hpp"
#include "project/migrate.hpp"

namespace qv::cli {
namespace {

// The record printed by `qv project switch --json`.
struct projectSwitchOutput {
  std::string Project;
  std::string Path;          // this checkout, now the active path
  std::string PreviousPath;  // left out when empty
  std::string ConfigDir;
  std::string EnvFile;
  std::vector<std::string> ComposeFiles;
  std::vector<std::string> Operations;

  base::Json toJSON() const {
    base::Json j = base::Json::object();
    j["project"] = Project;
    j["path"] = Path;
    if (!PreviousPath.empty()) j["previous_path"] = PreviousPath;
    j["config_dir"] = ConfigDir;
    j["env_file"] = EnvFile;
    j["compose_files"] = ComposeFiles;
    j["operations"] = Operations;
    return j;
  }
};

void printProjectSwitch(Invocation& inv, const projectSwitchOutput& o) {
  if (inv.json()) {
    printJSON(inv, o.toJSON());
    return;
  }
  if (!o.PreviousPath.empty() && o.PreviousPath != o.Path) {
    inv.term.err << "Switched project '" << base::shown(o.Project) << "' from "
                 << base::shown(o.PreviousPath) << " to " << base::shown(o.Path) << ".\n";
  } else {
    inv.term.err << "Project '" << base::shown(o.Project) << "' is running from "
                 << base::shown(o.Path) << ".\n";
  }
  inv.term.err.flush();
}

}  // namespace

// qv project switch: the project's containers stopped wherever they were started from and
// started again from this checkout, which becomes the project's active path. The state keeps
// the old path until the new start has succeeded.
Result<int> runProjectSwitch(Invocation& inv) {
  auto identity = resolveProjectIdentity(inv);
  if (!identity) return base::fail(std::move(identity).error());
  auto record = project::readProjectRecord(inv.world.env, identity->Name);
  if (!record) return base::fail(std::move(record).error());
  auto synced = project::syncProject(inv.world.env, *identity);
  if (!synced) return base::fail(std::move(synced).error());

  auto config = project::resolveProjectConfigForIdentity(inv.world.env, *identity);
  if (!config) return base::fail(std::move(config).error());
  warnLegacyProjectConfig(inv, *config);
  if (auto running = checkQuorvaneStackRunning(inv); !running) {
    return base::fail(std::move(running).error());
  }

  // This checkout's project loads before anything is stopped.
  auto stack = loadProjectStack(inv, projectStack(*config), true);
  if (!stack) return base::fail(std::move(stack).error());
  // Down goes by the project name alone, so it removes the containers whichever checkout started
  // them, those of services this checkout does not have included.
  if (auto down = downProjectByName(stack->service, stack->project.name, inv.stop); !down) {
    return base::fail(std::move(down).error());
  }
  if (auto up = stack->service.UpWithBuild(inv.stop, stack->project); !up) {
    return base::fail(std::move(up).error());
  }

  auto configDir = paths::Project(inv.world.env, identity->Name);
  if (!configDir) return base::wrap("resolving project config dir", std::move(configDir).error());
  auto line = project::recordProjectActivePath(inv.world.env, *identity, *configDir, false);
  if (!line) return base::fail(std::move(line).error());

  projectSwitchOutput out;
  out.Project = identity->Name;
  out.Path = identity->Path;
  if (*record) out.PreviousPath = (*record)->active_path;
  out.ConfigDir = *configDir;
  out.EnvFile = config->EnvFile;
  out.ComposeFiles = config->ComposeFiles;
  out.Operations = std::move(synced->Operations);
  out.Operations.push_back(*line);
  printProjectSwitch(inv, out);
  return 0;
}

}  // namespace qv::cli
