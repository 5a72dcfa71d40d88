#pragma once

#include "base/json.hpp"
#include "base/line_reader.hpp"
#include "cli/tree.hpp"
#include "config/config.hpp"
#include "dockercompose/service.hpp"
#include "postgres/operation.hpp"
#include "project/provision.hpp"
#include "state/state.hpp"

#include <string>

// Helpers shared by the command handlers: prompts, JSON output, configuration and state.
namespace qv::cli {

// Fails with "qv not installed — run 'qv install' first" when compose.yml is missing.
Result<> checkInstalled(const Invocation& inv);

// Interview questions on standard output; answers read from one shared reader. Input that is no
// terminal and ends before an answer fails with "standard input is not a terminal; pass
// --non-interactive".
Result<std::string> ask(base::LineReader& reader, base::Terminal& term,
                        const std::string& question);
Result<bool> askYesNo(base::LineReader& reader, base::Terminal& term, const std::string& question);

// The typed-"yes" confirmation: warning and prompt on standard error, one line from a fresh
// reader. Returns true to go on; false after printing "Aborted." Input that is no terminal and
// ends before a line fails with "standard input is not a terminal; pass --yes"; other errors are
// "reading confirmation: <cause>".
Result<bool> confirmTypedYes(Invocation& inv, const std::string& warning,
                             const std::string& prompt);
inline constexpr const char* kContinuePrompt = "Type \"yes\" to continue: ";
// The typed-"yes" confirmation of a removal, or none with --yes.
project::ConfirmRemoval confirmRemoval(Invocation& inv);

// Prints a result document indented by four spaces and a newline on standard output.
void printJSON(Invocation& inv, const base::Json& doc);

// Stops and removes every container of the Compose project `name`, whichever checkout and
// Compose files started them (services that only another checkout has included): the engine goes
// by the name alone, from an empty directory of its own. Volumes stay.
Result<> downProjectByName(dockercompose::Service& service, const std::string& name,
                           std::stop_token stop);

// config.json of the home directory ("resolving config path: <cause>"; Load errors unchanged).
Result<config::Config> loadQuorvaneConfig(const Invocation& inv);
// A Manager for the home directory's state.json and state.json.lock. Path errors are wrapped as
// "resolving state path: <cause>" and "resolving state lock path: <cause>".
Result<state::Manager> quorvaneStateManager(const Invocation& inv);
// Read on the home directory's state (quorvaneStateManager's errors).
Result<state::Locked> readQuorvaneState(const Invocation& inv, std::stop_token stop = {});

// How the commands that work in the database container deal with what killed runs left there:
// a former database is saved under the home's backups directory, and the user is told on
// standard error.
postgres::Housekeeping databaseHousekeeping(Invocation& inv);

}  // namespace qv::cli
