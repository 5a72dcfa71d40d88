/*
 * Adapts the project module's stack steps to one command invocation, passing on its environment,
 * stop signal, --json setting and standard error. progressOptions supplies the Compose event
 * processor only when progress is wanted. downProject always renders progress, and it reports the
 * returned project name only after the project module succeeds.
 */
#include "cli/project_compose.hpp"

#include "base/quote.hpp"
#include "cli/common.hpp"
#include "cli/progress.hpp"
#include "cli/project.hpp"

#include <vector>

namespace qv::cli {
namespace {

std::vector<dockercompose::Option> progressOptions(Invocation& inv, bool progress) {
  // Without progress the option list is empty, so no event processor is passed.
  if (!progress) return {};
  return {eventProcessor(inv)};
}

}  // namespace

Result<LoadedStack> loadProjectStack(Invocation& inv, const project::ProjectStack& stack,
                                     bool progress) {
  return project::loadProjectStack(inv.world.env, inv.stop, stack, progressOptions(inv, progress));
}

Result<LoadedStack> startProjectStack(Invocation& inv, bool progress) {
  return startProjectStackAt(inv, projectPathFlag(inv), progress);
}

Result<LoadedStack> startProjectStackAt(Invocation& inv, const std::string& path, bool progress) {
  return project::startProjectStack(inv.world.env, inv.stop, path, inv.json(), inv.term.err,
                                    progressOptions(inv, progress));
}

Result<> downProject(Invocation& inv, const std::string& path) {
  auto name = project::downProject(inv.world.env, inv.stop, path, inv.json(), inv.term.err,
                                   progressOptions(inv, true));
  if (!name) return base::fail(std::move(name).error());
  inv.term.err << "Project '" << base::shown(*name) << "' is down.\n";
  inv.term.err.flush();
  return {};
}

}  // namespace qv::cli
