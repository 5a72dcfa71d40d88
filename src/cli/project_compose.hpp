#pragma once

#include "cli/tree.hpp"
#include "project/stack.hpp"

#include <string>

// The project stack steps of the project module, read with this command's --path, --json,
// standard error and progress rendering.
namespace qv::cli {

using project::checkProjectService;
using project::LoadedStack;
using project::projectStack;

// Loads the stack with this command's progress rendering when `progress` is set.
Result<LoadedStack> loadProjectStack(Invocation& inv, const project::ProjectStack& stack,
                                     bool progress);

// project::startProjectStack for --path (or, with the second form, `path`).
Result<LoadedStack> startProjectStack(Invocation& inv, bool progress);
Result<LoadedStack> startProjectStackAt(Invocation& inv, const std::string& path, bool progress);

// What project down does for the checkout at `path` (empty: the working directory): the
// project's containers and networks are removed, its volumes kept, and "Project '<name>' is
// down." is said on standard error.
Result<> downProject(Invocation& inv, const std::string& path);

}  // namespace qv::cli
