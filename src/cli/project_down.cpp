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

}  // namespace qv::cli
