#pragma once

#include "cli/tree.hpp"
#include "project/resolve.hpp"

#include <string>

// The project commands' start: the project resolution of the project module read with this
// command's --path and --json, and the shared-stack check.
namespace qv::cli {

// The --path value as the project commands see it (empty: the working directory).
std::string projectPathFlag(const Invocation& inv);

Result<project::projectIdentity> resolveProjectIdentity(const Invocation& inv);
Result<project::projectConfig> resolveProjectConfig(const Invocation& inv);
// The old-layout warning on standard error, left out with --json.
void warnLegacyProjectConfig(Invocation& inv, const project::projectConfig& config);
// The installation check, then: the shared stack's lb service must not be down. Errors:
// "qv not installed — run 'qv install' first", "checking qv stack: <cause>", "the qv stack is not
// running — run 'qv up' first".
Result<> checkQuorvaneStackRunning(Invocation& inv);
// The env file and fork of the directory (see project::currentProjectEnv).
Result<project::ProjectEnv> currentProjectEnv(const Invocation& inv,
                                              const project::projectIdentity& identity);
std::string projectPathOrWorkingDir(const Invocation& inv);

}  // namespace qv::cli
