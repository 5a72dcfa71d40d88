#include "base/quote.hpp"
#include "cli/handlers.hpp"
#include "cli/project.hpp"
#include "cli/project_compose.hpp"

namespace qv::cli {

// qv project down: removes the project's containers and networks and keeps its volumes.
Result<int> runProjectDown(Invocation& inv) {
  if (auto down = downProject(inv, projectPathFlag(inv)); !down) {
    return base::fail(std::move(down).error());
  }
  return 0;
}

// The snapshot command runs this too, to stop the project before its database is replaced.
Result<> downProject(Invocation& inv, const std::string& path) {
  auto stack = startProjectStackAt(inv, path, true);
  if (!stack) return base::fail(std::move(stack).error());
  if (auto down = stack->service.DownWithoutVolumes(inv.stop, stack->project); !down) {
    return base::fail(std::move(down).error());
  }
  inv.term.err << "Project '" << base::shown(stack->project.name) << "' is down.\n";
  inv.term.err.flush();
  return {};
}

}  // namespace qv::cli
