#include "cli/handlers.hpp"
#include "cli/project_compose.hpp"

namespace qv::cli {

// qv project down: removes the project's containers and networks and keeps its volumes. The
// snapshot command runs it too, to stop the project before its database is replaced.
Result<int> runProjectDown(Invocation& inv) {
  auto stack = startProjectStack(inv, true);
  if (!stack) return base::fail(std::move(stack).error());
  if (auto down = stack->service.DownWithoutVolumes(inv.stop, stack->project); !down) {
    return base::fail(std::move(down).error());
  }
  inv.term.err << "Project '" << stack->project.name << "' is down.\n";
  inv.term.err.flush();
  return 0;
}

}  // namespace qv::cli
