#pragma once

#include "cli/command.hpp"

#include <ostream>

namespace qv::cli {

// Writes the help text of a command: description, usage, aliases, subcommands sorted by name,
// its own flags and the flags it inherits.
void printHelp(const Command& cmd, std::ostream& out);

// Adds the built-in commands: help [command], completion <shell>, and the hidden __complete.
void addBuiltins(Command& root);

}  // namespace qv::cli
