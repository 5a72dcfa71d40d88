#include "cli/project_compose.hpp"

#include "base/files.hpp"
#include "cli/progress.hpp"
#include "cli/project.hpp"
#include "dockercompose/model_cache.hpp"
#include "paths/paths.hpp"

namespace qv::cli {

ProjectStack projectStack(const project::projectConfig& config) {
  return ProjectStack{config.Name, config.Path, config.ComposeFiles, config.EnvFile};
}

Result<LoadedStack> loadProjectStack(Invocation& inv, const ProjectStack& stack, bool progress) {
  std::vector<dockercompose::Option> options;
  if (progress) options.push_back(eventProcessor(inv));
  // The loaded model is kept in the project's central directory, so that an unchanged project
  // starts the engine once per command.
  if (auto central = paths::Project(stack.name); central) {
    options.push_back(
        dockercompose::withModelCache(base::join_path(*central, dockercompose::kModelCacheFile)));
  }
  auto service = dockercompose::NewService(false, options);
  if (!service) return base::fail(std::move(service).error());
  auto loaded = service->LoadProjectFromPaths(inv.stop, stack.workingDir, stack.composeFiles,
                                              {stack.envFile}, stack.name);
  if (!loaded) return base::wrap("loading project", std::move(loaded).error());
  return LoadedStack{std::move(*service), std::move(*loaded)};
}

Result<LoadedStack> startProjectStack(Invocation& inv, bool progress) {
  return startProjectStackAt(inv, projectPathFlag(inv), progress);
}

Result<LoadedStack> startProjectStackAt(Invocation& inv, const std::string& path, bool progress) {
  auto config = project::resolveProjectConfig(path);
  if (!config) return base::fail(std::move(config).error());
  warnLegacyProjectConfig(inv, *config);
  if (auto running = checkQuorvaneStackRunning(inv); !running) {
    return base::fail(std::move(running).error());
  }
  return loadProjectStack(inv, projectStack(*config), progress);
}

Result<> checkProjectService(const dockercompose::Project& project, const std::string& service,
                             const std::string& projectName) {
  if (project.services.count(service)) return {};
  return base::fail("no service '" + service + "' in project '" + projectName + "'");
}

}  // namespace qv::cli
