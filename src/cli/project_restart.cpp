#include "base/quote.hpp"
#include "cli/handlers.hpp"
#include "cli/project_compose.hpp"

namespace qv::cli {

// qv project restart: a down, then an up with building, so that containers are recreated. A
// failed up leaves the project down.
Result<int> runProjectRestart(Invocation& inv) {
  auto stack = startProjectStack(inv, true);
  if (!stack) return base::fail(std::move(stack).error());
  if (auto down = stack->service.DownWithoutVolumes(inv.stop, stack->project); !down) {
    return base::fail(std::move(down).error());
  }
  if (auto up = stack->service.UpWithBuild(inv.stop, stack->project); !up) {
    return base::fail(std::move(up).error());
  }
  inv.term.err << "Project '" << base::shown(stack->project.name) << "' restarted.\n";
  inv.term.err.flush();
  return 0;
}

}  // namespace qv::cli
