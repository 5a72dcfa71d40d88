/*
 * Connects the command line to the project module: each function passes on the command's --path
 * flag, environment, stop handle, --json choice or standard error, and returns the project
 * module's result unchanged.
 */
#include "cli/project.hpp"

#include "cli/common.hpp"
#include "project/home.hpp"

namespace qv::cli {

std::string projectPathFlag(const Invocation& inv) {
  return inv.flagString("path");
}

Result<project::projectIdentity> resolveProjectIdentity(const Invocation& inv) {
  return project::resolveProjectIdentity(projectPathFlag(inv));
}

Result<project::projectConfig> resolveProjectConfig(const Invocation& inv) {
  return project::resolveProjectConfig(inv.world.env, projectPathFlag(inv));
}

void warnLegacyProjectConfig(Invocation& inv, const project::projectConfig& config) {
  // With --json the project module gets true, so it can leave the warning out.
  project::warnLegacyProjectConfig(config, inv.json(), inv.term.err);
}

Result<> checkQuorvaneStackRunning(Invocation& inv) {
  // inv.stop is passed to the check along with the environment.
  return project::checkStackRunning(inv.world.env, inv.stop);
}

Result<project::ProjectEnv> currentProjectEnv(const Invocation& inv,
                                              const project::projectIdentity& identity) {
  return project::currentProjectEnv(inv.world.env, identity, projectPathFlag(inv));
}

std::string projectPathOrWorkingDir(const Invocation& inv) {
  return project::projectPathOrWorkingDir(projectPathFlag(inv));
}

}  // namespace qv::cli
