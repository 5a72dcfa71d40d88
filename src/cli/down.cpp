#include "cli/common.hpp"
#include "cli/handlers.hpp"
#include "cli/progress.hpp"
#include "dockercompose/service.hpp"

namespace qv::cli {

// qv down: stops and removes the shared stack; with --volumes its data too, after a typed
// "yes" unless --yes is given.
Result<int> runDown(Invocation& inv) {
  if (auto installed = checkInstalled(inv); !installed) {
    return base::fail(std::move(installed).error());
  }
  bool volumes = inv.flagBool("volumes");
  bool yes = inv.flagBool("yes");
  if (volumes && !yes) {
    auto go = confirmTypedYes(
        inv, "This will permanently delete all data in qv volumes (databases, buckets, cache).",
        "Type 'yes' to confirm: ");
    if (!go) return base::fail(std::move(go).error());
    if (!*go) return 0;
  }
  auto service = dockercompose::NewService(inv.world.env, yes, {eventProcessor(inv)});
  if (!service) return base::fail(std::move(service).error());
  auto project = service->LoadProject(inv.stop);
  if (!project) return base::wrap("loading project", std::move(project).error());
  if (auto down = service->Down(inv.stop, *project, volumes); !down) {
    return base::fail(std::move(down).error());
  }
  inv.term.err << "Stack is down.\n";
  inv.term.err.flush();
  return 0;
}

}  // namespace qv::cli
