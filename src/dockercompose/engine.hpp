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

// The flags that pin a project down for the engine: name, project directory, files in order,
// env files, the progress format, no colour, at most 4 operations at once.
std::vector<std::string> projectFlags(const Project& project,
                                      ProgressFormat format = ProgressFormat::plain);

// The error of a failed engine run: its last diagnostic line, else the exit status.
base::Error engineError(std::string_view lastLine, const base::ProcessResult& result, bool stopped);

}  // namespace qv::dockercompose
