#pragma once

#include "command/command.hpp"

#include <ostream>
#include <string>
#include <vector>

namespace qv::command {

// Writes the help text of a command: description, usage, aliases, subcommands sorted by name,
// its own flags and the flags it inherits.
void printHelp(const Command& cmd, std::ostream& out);

// One shell's completion script, which asks the program's hidden `__complete` for candidates,
// and how a user loads it.
struct ShellScript {
  std::string shell;   // "bash": the subcommand of `completion`
  std::string script;  // printed as it stands
  std::string how;     // the end of the subcommand's long help text
};

// Adds the built-in commands: help [command], completion <shell> (one for each script), and
// the hidden __complete.
void addBuiltins(Command& root, const std::vector<ShellScript>& shells);

}  // namespace qv::command
