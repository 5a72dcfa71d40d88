/*
 * Rebuilds and recreates one named service, or every service, through the stack that
 * startProjectStack loads with progress rendering. A named service is checked against the loaded
 * project before anything runs. The completion message goes to standard error and names the
 * service only when one was given.
 */
#include "base/quote.hpp"
#include "cli/handlers.hpp"
#include "cli/project_compose.hpp"

namespace qv::cli {

// qv project rebuild [service]: a no-cache build and forced recreation of the named service, or
// of every service.
Result<int> runProjectRebuild(Invocation& inv) {
  auto stack = startProjectStack(inv, true);
  if (!stack) return base::fail(std::move(stack).error());
  const std::string& name = stack->project.name;
  // An empty list asks Rebuild for every service.
  std::vector<std::string> services;
  if (!inv.args.empty()) {
    if (auto known = checkProjectService(stack->project, inv.args[0], name); !known) {
      return base::fail(std::move(known).error());
    }
    services.push_back(inv.args[0]);
  }
  if (auto rebuilt = stack->service.Rebuild(inv.stop, stack->project, services); !rebuilt) {
    return base::fail(std::move(rebuilt).error());
  }
  if (services.empty()) {
    inv.term.err << "Project '" << base::shown(name) << "' rebuilt.\n";
  } else {
    inv.term.err << "Service '" << base::shown(services[0]) << "' in project '" << base::shown(name)
                 << "' rebuilt.\n";
  }
  inv.term.err.flush();
  return 0;
}

}  // namespace qv::cli
