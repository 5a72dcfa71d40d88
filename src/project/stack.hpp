#pragma once

#include "base/env.hpp"
#include "base/error.hpp"
#include "dockercompose/service.hpp"
#include "project/resolve.hpp"

#include <iosfwd>
#include <stop_token>
#include <string>
#include <vector>

// Running a checkout's own Compose stack beside the shared one. The project lifecycle commands
// and the snapshot command start, stop and inspect stacks through here.
namespace qv::project {

// What one Compose project of a checkout is made of: the engine is always given the project
// directory, the files in load order, the one env file and the name explicitly.
struct ProjectStack {
  std::string name;                       // the Compose project name
  std::string workingDir;                 // absolute project directory (the checkout root)
  std::vector<std::string> composeFiles;  // absolute, in load order
  std::string envFile;                    // absolute; replaces the directory's .env
};

// The stack of a resolved project: its name, root, files and env file as they stand.
ProjectStack projectStack(const projectConfig& config);

// An engine handle and the stack loaded through it.
struct LoadedStack {
  dockercompose::Service service;
  dockercompose::Project project;
};

// Opens the engine (autoYes false) with `options` and the model cache in the project's central
// directory, and loads the stack. Engine handle errors are
// returned unchanged; a failed load is "loading project: <cause>".
Result<LoadedStack> loadProjectStack(const base::Getenv& env, std::stop_token stop,
                                     const ProjectStack& stack,
                                     const std::vector<dockercompose::Option>& options);

// The common start of the project lifecycle commands: the configuration of the checkout at
// `path` (empty: the working directory), the old-layout warning on `err` unless `json`, the
// shared-stack check, then the loaded stack. Errors are those of each step, unchanged.
Result<LoadedStack> startProjectStack(const base::Getenv& env, std::stop_token stop,
                                      const std::string& path, bool json, std::ostream& err,
                                      const std::vector<dockercompose::Option>& options);

// startProjectStack, then the project's containers and networks are removed and its volumes
// kept. Returns the Compose project's name.
Result<std::string> downProject(const base::Getenv& env, std::stop_token stop,
                                const std::string& path, bool json, std::ostream& err,
                                const std::vector<dockercompose::Option>& options);

// Fails with "no service '%s' in project '%s'" unless the merged project has the service.
Result<> checkProjectService(const dockercompose::Project& project, const std::string& service,
                             const std::string& projectName);

}  // namespace qv::project
