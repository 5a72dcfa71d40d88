#include "base/quote.hpp"
#include "cli/handlers.hpp"
#include "cli/project_compose.hpp"

namespace qv::cli {

// qv project up: the project's services up detached, images built when missing.
Result<int> runProjectUp(Invocation& inv) {
  auto stack = startProjectStack(inv, true);
  if (!stack) return base::fail(std::move(stack).error());
  if (auto up = stack->service.UpWithBuild(inv.stop, stack->project); !up) {
    return base::fail(std::move(up).error());
  }
  inv.term.err << "Project '" << base::shown(stack->project.name) << "' is up.\n";
  inv.term.err.flush();
  return 0;
}

}  // namespace qv::cli
