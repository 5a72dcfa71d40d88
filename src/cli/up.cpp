#include "cli/common.hpp"
#include "cli/handlers.hpp"
#include "cli/progress.hpp"
#include "dockercompose/service.hpp"

namespace qv::cli {

// qv up: a detached up of the shared stack, without building.
Result<int> runUp(Invocation& inv) {
  if (auto installed = checkInstalled(); !installed) {
    return base::fail(std::move(installed).error());
  }
  auto service = dockercompose::NewService(false, {eventProcessor(inv)});
  if (!service) return base::fail(std::move(service).error());
  auto project = service->LoadProject(inv.stop);
  if (!project) return base::wrap("loading project", std::move(project).error());
  if (auto up = service->Up(inv.stop, *project); !up) return base::fail(std::move(up).error());
  inv.term.err << "Stack is up.\n";
  inv.term.err.flush();
  return 0;
}

}  // namespace qv::cli
