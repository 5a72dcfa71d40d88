#pragma once

#include "base/error.hpp"
#include "base/process.hpp"
#include "dockercompose/progress_json.hpp"

#include <string>
#include <string_view>
#include <vector>

// Finding and running the Compose v2 command line.
namespace qv::dockercompose {

struct Project;

struct ComposeVersion {
  int major = 0, minor = 0, patch = 0;
};

// Reads "2.26.1-4", "v2.26.1" or "1.29.2" as printed by `version --short`.
base::Result<ComposeVersion> parseComposeVersion(std::string_view text);

// The progress format that the engine is run with.
enum class ProgressFormat {
  plain,  // event lines on standard error, the build log as text on standard output
  json,   // JSON events on standard error, BuildKit's JSON build log on standard output
};

// JSON from Compose 2.29.1 on, the first release whose events carry the parent and the
// counters; plain lines before.
ProgressFormat progressFormatFor(const ComposeVersion& v);
// How the version fills the "status" key of its JSON events.
JSONStatus jsonStatusFor(const ComposeVersion& v);

// The child's environment: ours without every COMPOSE_* variable, then COMPOSE_PROFILES and
// COMPOSE_COMPATIBILITY set empty so that env files cannot switch them on.
std::vector<std::string> composeEnvironment(const std::vector<std::string>& parent);

// What the stack's engine runs get beside the process environment: QV_CERTS_DIR and QV_DATA_DIR
// naming the home directory's `certs` and `data`, each unless `parent` sets it (non-empty), so
// that the mounts follow QV_HOME and XDG_CONFIG_HOME.
std::vector<std::string> stackMountEnvironment(const std::vector<std::string>& parent,
                                               const std::string& certsDir,
                                               const std::string& dataDir);

// The environment of an engine run for the project: `base`, with the project's own settings
// added or replacing those of the same name.
std::vector<std::string> engineEnvironment(const std::vector<std::string>& base,
                                           const Project& project);

// A found engine: the command that starts it, its version, and the environment its runs start
// from (composeEnvironment of ours).
struct ComposeEngine {
  std::vector<std::string> command;  // {"docker", "compose"} or {"docker-compose"}
  ComposeVersion version;
  std::vector<std::string> env;
};

// How an engine run shows its progress and its output.
struct RunStyle {
  ProgressFormat progress = ProgressFormat::plain;
  bool color = false;  // the engine writes into a pipe, so colour has to be asked for
};

// Options of the engine's log stream.
struct LogOptions {
  std::vector<std::string> services;  // empty: every service
  std::string tail = "all";           // lines per container
  bool follow = false;
  bool prefix = true;  // "<service>-<n>  | " before each line
  bool color = false;  // coloured prefixes, for a terminal
};

// The one place an engine command line is made. The run of `subcommand` (its name and
// arguments) for the project: the engine's command, then the flags that pin the project down
// (name, project directory, files in order, env files, the progress format, colour, at most 4
// operations at once), then the subcommand. The environment is the engine's with the project's
// own settings; a project given by name alone runs in its directory, so that the engine finds
// no Compose file where qv was started.
base::ProcessOptions composeProcess(const ComposeEngine& engine, const Project& project,
                                    const std::vector<std::string>& subcommand,
                                    const RunStyle& style = {});

// The logs subcommand for the options: "logs" and its arguments, services last.
std::vector<std::string> logsCommand(const LogOptions& options);

// The error of a failed engine run: its last diagnostic line, else the exit status.
base::Error engineError(std::string_view lastLine, const base::ProcessResult& result, bool stopped);

}  // namespace qv::dockercompose
