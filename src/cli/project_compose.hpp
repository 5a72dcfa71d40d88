#pragma once

#include "cli/command.hpp"
#include "dockercompose/service.hpp"
#include "project/resolve.hpp"

#include <string>
#include <vector>

// Running a checkout's own Compose stack beside the shared one. The project lifecycle commands,
// the fork commands and the snapshot command all start, stop and inspect stacks through here.
namespace qv::cli {

// What one Compose project of a checkout is made of: the engine is always given the project
// directory, the files in load order, the one env file and the name explicitly.
struct ProjectStack {
  std::string name;                       // the Compose project name
  std::string workingDir;                 // absolute project directory (the checkout root)
  std::vector<std::string> composeFiles;  // absolute, in load order
  std::string envFile;                    // absolute; replaces the directory's .env
};

// The stack of a resolved project: its name, root, files and env file as they stand.
ProjectStack projectStack(const project::projectConfig& config);

// An engine handle and the stack loaded through it.
struct LoadedStack {
  dockercompose::Service service;
  dockercompose::Project project;
};

// Opens the engine (autoYes false) with this command's progress rendering when `progress` is
// set, and loads the stack. Engine handle errors are returned unchanged; a failed load is
// "loading project: %w".
Result<LoadedStack> loadProjectStack(Invocation& inv, const ProjectStack& stack, bool progress);

// The common start of the project lifecycle commands: the project's configuration from --path
// or the working directory, the old-layout warning, the shared-stack check, then the loaded
// stack. Errors are those of each step, unchanged.
Result<LoadedStack> startProjectStack(Invocation& inv, bool progress);
// As startProjectStack, for the checkout at `path` (empty: the working directory); for
// commands without --path of their own.
Result<LoadedStack> startProjectStackAt(Invocation& inv, const std::string& path, bool progress);

// What project down does for the checkout at `path` (empty: the working directory): the
// project's containers and networks are removed, its volumes kept, and "Project '<name>' is
// down." is said on standard error.
Result<> downProject(Invocation& inv, const std::string& path);

// The service check of rebuild and logs: fails with "no service '%s' in project '%s'" unless
// the merged project has the service.
Result<> checkProjectService(const dockercompose::Project& project, const std::string& service,
                             const std::string& projectName);

}  // namespace qv::cli
