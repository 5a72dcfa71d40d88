#include "project/stack.hpp"

#include "base/files.hpp"
#include "dockercompose/model_cache.hpp"
#include "paths/paths.hpp"
#include "project/home.hpp"

namespace qv::project {

ProjectStack projectStack(const projectConfig& config) {
  return ProjectStack{config.Name, config.Path, config.ComposeFiles, config.EnvFile};
}

Result<LoadedStack> loadProjectStack(const base::Getenv& env, std::stop_token stop,
                                     const ProjectStack& stack,
                                     const std::vector<dockercompose::Option>& options) {
  std::vector<dockercompose::Option> withCache = options;
  // The loaded model is kept in the project's central directory, so that an unchanged project
  // starts the engine once per command.
  if (auto central = paths::Project(env, stack.name); central) {
    withCache.push_back(
        dockercompose::withModelCache(base::join_path(*central, dockercompose::kModelCacheFile)));
  }
  auto service = dockercompose::NewService(env, false, withCache);
  if (!service) return base::fail(std::move(service).error());
  auto loaded = service->LoadProjectFromPaths(stop, stack.workingDir, stack.composeFiles,
                                              {stack.envFile}, stack.name);
  if (!loaded) return base::wrap("loading project", std::move(loaded).error());
  return LoadedStack{std::move(*service), std::move(*loaded)};
}

Result<LoadedStack> startProjectStack(const base::Getenv& env, std::stop_token stop,
                                      const std::string& path, bool json, std::ostream& err,
                                      const std::vector<dockercompose::Option>& options) {
  auto config = resolveProjectConfig(env, path);
  if (!config) return base::fail(std::move(config).error());
  warnLegacyProjectConfig(*config, json, err);
  if (auto running = checkStackRunning(env, stop); !running) {
    return base::fail(std::move(running).error());
  }
  return loadProjectStack(env, stop, projectStack(*config), options);
}

Result<std::string> downProject(const base::Getenv& env, std::stop_token stop,
                                const std::string& path, bool json, std::ostream& err,
                                const std::vector<dockercompose::Option>& options) {
  auto stack = startProjectStack(env, stop, path, json, err, options);
  if (!stack) return base::fail(std::move(stack).error());
  if (auto down = stack->service.DownWithoutVolumes(stop, stack->project); !down) {
    return base::fail(std::move(down).error());
  }
  return stack->project.name;
}

Result<> checkProjectService(const dockercompose::Project& project, const std::string& service,
                             const std::string& projectName) {
  if (project.services.count(service)) return {};
  return base::fail("no service '" + service + "' in project '" + projectName + "'");
}

}  // namespace qv::project
