#pragma once

#include "base/env.hpp"
#include "base/error.hpp"
#include "dockercompose/engine.hpp"
#include "dockercompose/progress.hpp"
#include "dockercompose/project.hpp"

#include <functional>
#include <iosfwd>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

// The layer between the command handlers and the Compose engine. The engine is the Compose v2
// command line (the `docker compose` plugin or a standalone `docker-compose` v2), run as a
// child process with an explicit project name, files, env files and project directory.
namespace qv::dockercompose {

using base::Result;

// What NewService's options adjust.
struct Settings {
  // The caller's environment: where the home is, and the stack's passwords set by the user.
  base::Getenv env;
  bool auto_yes = false;
  // Receives the progress events; none: events are dropped.
  std::shared_ptr<EventProcessor> progress;
  // Where the engine's warnings and build output go when no processor takes them (stderr).
  std::ostream* diagnostics = nullptr;
  // The file that keeps LoadProjectFromPaths' model between runs (see model_cache.hpp); empty:
  // every load asks the engine.
  std::string model_cache;
};
using Option = std::function<void(Settings&)>;

// The option that hands the engine's progress events to a processor.
Option withProgress(std::shared_ptr<EventProcessor> processor);
// The option that keeps the loaded project model in `path` and reuses it while the project's
// files, env files, the variables they interpolate and the engine stay the same. A reused model
// also spares the engine probe, so an unchanged project starts the engine once per command.
Option withModelCache(std::string path);

// One engine handle, used from one thread for one command; nothing to close.
class Service {
 public:
  explicit Service(Settings settings);

  // The shared stack: compose.yml of the home directory, then compose.local.yml when it
  // exists, as project "qv" with the home directory as project directory. The model is kept in
  // the home directory's model cache. Errors unwrapped.
  Result<Project> LoadProject(std::stop_token stop);
  // The engine that the shared stack's cached model names, when that model is current (see
  // withModelCache: its key covers the Compose executables and their files); nothing is started.
  // False when there is no current model.
  Result<bool> AdoptCachedStackEngine();
  // A project from the given directory, Compose files (in order), env files and name.
  Result<Project> LoadProjectFromPaths(std::stop_token stop, const std::string& workingDir,
                                       const std::vector<std::string>& composeFiles,
                                       const std::vector<std::string>& envFiles,
                                       const std::string& name);
  // The shared stack's model read straight from its YAML files, without starting the engine:
  // service names, build sections, images and pull policies, no interpolation or validation.
  // For callers that only need the service names, such as the status report.
  Result<Project> LoadProjectWithoutEngine();

  // Detached up of every service: nothing is built (Up) or missing images are built
  // (UpWithBuild); orphans are kept, nothing waits for health.
  Result<> Up(std::stop_token stop, const Project& project);
  Result<> UpWithBuild(std::stop_token stop, const Project& project);
  // Stops and removes the project's containers and networks, and its volumes when asked.
  Result<> Down(std::stop_token stop, const Project& project, bool removeVolumes);
  Result<> DownWithoutVolumes(std::stop_token stop, const Project& project);
  // Builds the images of the services (every service with a build section when empty), with
  // the engine's cache; nothing is started.
  Result<> Build(std::stop_token stop, const Project& project,
                 const std::vector<std::string>& services);
  // No-cache build of the targets (every service when empty) and their forced recreation.
  Result<> Rebuild(std::stop_token stop, const Project& project,
                   const std::vector<std::string>& services);
  // The engine's log stream; each line (without its newline) goes to onLine. A followed
  // stream ends when the containers stop or the stop token fires.
  Result<> Logs(std::stop_token stop, const Project& project, const LogOptions& options,
                const std::function<void(std::string_view)>& onLine);

  const Settings& settings() const { return settings_; }

  // The Compose command line in use and its version, found on first use ("docker compose",
  // else "docker-compose"). Compose v1 or none at all is an error.
  Result<ComposeEngine> FindEngine() {
    auto found = engine();
    if (!found) return base::fail(std::move(found).error());
    return **found;
  }

 private:
  Result<const ComposeEngine*> engine();
  void adoptEngine(std::vector<std::string> command, const ComposeVersion& version);
  void message(std::string_view line);
  Result<Project> loadProject(std::stop_token stop, const std::string& workingDir,
                              const std::vector<std::string>& composeFiles,
                              const std::vector<std::string>& envFiles, const std::string& name,
                              std::vector<std::string> environment, const std::string& cachePath,
                              bool cacheOnly = false);
  Result<Project> loadStack(std::stop_token stop, bool cacheOnly);
  Result<> runWithProgress(std::stop_token stop, const Project& project, std::string_view title,
                           std::vector<std::string> command);

  Settings settings_;
  std::shared_ptr<ComposeEngine> engine_;  // found on first use
};

// Opens an engine handle for the environment `env`. The options apply in order after the
// defaults.
Result<Service> NewService(base::Getenv env, bool autoYes, const std::vector<Option>& options = {});

// Service names of a project: first in the order its Compose files name them, then the
// rest. Falls back to all names sorted when a file cannot be read or parsed.
std::vector<std::string> serviceNamesInOrder(const Project& project);
// The keys of the top-level "services" mapping of a YAML file, in document order.
Result<std::vector<std::string>> serviceNamesFromFile(const std::string& path);

}  // namespace qv::dockercompose
