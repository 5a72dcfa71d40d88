#pragma once

#include "base/world.hpp"
#include "cli/tree.hpp"
#include "command/help.hpp"

#include <vector>

// qv's shell completion: the scripts for `qv completion <shell>`, and the values that completion
// offers from what this machine knows. Each completer is quick and quiet: on any trouble it offers
// nothing.
namespace qv::cli {

// The bash, zsh, fish and PowerShell scripts, each with how a user loads it.
std::vector<command::ShellScript> shellScripts();

// The service names of the project in --path or the working directory, loaded as the project
// commands load it (its Compose files and env file, through the project's model cache), as the
// first argument only. A project whose model is not cached yet is read by the Compose engine
// within a short bound.
std::vector<Candidate> completeProjectServices(const base::World& world,
                                               const CompletionLine& line);

// The recorded fork ids with the project and worktree of each, as the first argument only. The
// state file is read without its lock: it is only ever replaced whole, and a fork command holds
// the lock for as long as its work takes.
std::vector<Candidate> completeForkIDs(const base::World& world, const CompletionLine& line);

}  // namespace qv::cli
