#pragma once

#include "cli/tree.hpp"

#include <memory>

namespace qv::cli {

// Builds the whole command tree with every flag, rule and handler.
std::unique_ptr<Command> newRootCommand();

// Runs one command line (without the program name) and returns the exit status; a handler
// error is printed after "Error: " by the parser and stored in err_message for the entry.
int runCommandLine(const std::vector<std::string>& args, base::Terminal& term,
                   const base::World& world, std::stop_token stop, std::string& err_message);

}  // namespace qv::cli
