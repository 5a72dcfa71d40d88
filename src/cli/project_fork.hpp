#pragma once

#include "cli/command.hpp"
#include "state/state.hpp"

#include <string>

// Forks: isolated environments for git worktrees of a project, each with its own database,
// env file, host and Compose project.
namespace qv::cli {

enum class ForkCompose { start, stop };

// Starts or stops the recorded fork's Compose project, holding the state lock throughout and
// under a context that nothing cancels. Starting needs the shared stack. With `byName` a stop
// of a fork whose worktree or compose.yml is gone goes by the Compose project name alone.
// Errors: "unknown fork %q", "loading fork project: %w", the stack check's and the engine's.
Result<> runForkCompose(Invocation& inv, const std::string& id, ForkCompose op,
                        bool byName = false);

// The fork record as JSON with --json, else "Created fork %q: https://%s".
void printFork(Invocation& inv, const state::Fork& fork);

}  // namespace qv::cli
