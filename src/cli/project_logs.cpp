#include "cli/handlers.hpp"
#include "cli/project_compose.hpp"

#include <string>

namespace qv::cli {

// qv project logs [service]: the stored logs of every service (prefixed with the container's
// name) or of the first named one (bare lines); with --follow it streams until the containers
// stop or the user interrupts.
Result<int> runProjectLogs(Invocation& inv) {
  auto stack = startProjectStack(inv, false);
  if (!stack) return base::fail(std::move(stack).error());
  dockercompose::LogOptions options;
  if (!inv.args.empty()) {
    if (auto known = checkProjectService(stack->project, inv.args[0], stack->project.name);
        !known) {
      return base::fail(std::move(known).error());
    }
    options.services.push_back(inv.args[0]);
    options.prefix = false;
  }
  options.tail = std::to_string(inv.flagInt("tail"));
  options.follow = inv.flagBool("follow");
  options.color = inv.term.colour_out();
  auto shown = stack->service.Logs(inv.stop, stack->project, options, [&](std::string_view line) {
    inv.term.out << line << '\n';
    inv.term.out.flush();
  });
  if (!shown) return base::fail(std::move(shown).error());
  return 0;
}

}  // namespace qv::cli
