#include "base/files.hpp"
#include "base/temp_dir.hpp"
#include "cli/common.hpp"
#include "cli/handlers.hpp"
#include "cli/progress.hpp"
#include "compose/sink_image.hpp"
#include "docker/client.hpp"
#include "dockercompose/busy_port.hpp"
#include "dockercompose/service.hpp"

namespace qv::cli {

namespace {

// Builds the SMS sink image from the context qv carries when a service of the stack runs it and
// the engine does not have it yet. An image that exists is never rebuilt here.
Result<> ensureSinkImage(const Invocation& inv, dockercompose::Service& service,
                         const dockercompose::Project& stack, std::stop_token stop) {
  bool used = false;
  for (const auto& [name, conf] : stack.services) used |= conf.image == compose::kSinkImage;
  if (!used) return {};
  auto client = docker::Client::fromEnvironment(inv.world.env);
  if (!client) return base::fail(std::move(client).error());
  auto present = client->imageExists(std::string(compose::kSinkImage), stop);
  if (!present) return base::fail(std::move(present).error());
  if (*present) return {};

  auto options = compose::sinkBuildOptionsFromEnvironment(inv.world.env);
  if (!options) return base::fail(std::move(options).error());
  auto dir = base::TempDir::make("qv-tallix-");
  if (!dir) return base::wrap("creating a build directory", std::move(dir).error());
  auto file = compose::writeSinkBuildContext(dir->path(), *options);
  if (!file) return base::fail(std::move(file).error());
  auto project = service.LoadProjectFromPaths(stop, dir->path(), {*file}, {}, "qv");
  if (!project) return base::fail(std::move(project).error());
  return service.Build(stop, *project, {std::string(compose::kSinkService)});
}

}  // namespace

// qv up: a detached up of the shared stack, without building; the SMS sink image, which no
// registry has, is built first when the engine lacks it.
Result<int> runUp(Invocation& inv) {
  // The installation was checked before this handler (see root.cpp). An engine that does not
  // answer is the next thing to say, before anything is loaded or built.
  auto client = docker::Client::fromEnvironment(inv.world.env);
  if (!client) return base::fail(std::move(client).error());
  if (auto answers = client->apiVersion(inv.stop); !answers) {
    return base::fail(std::move(answers).error());
  }
  client->closeIdleConnections();
  auto service = dockercompose::NewService(inv.world.env, false, {eventProcessor(inv)});
  if (!service) return base::fail(std::move(service).error());
  auto project = service->LoadProject(inv.stop);
  if (!project) return base::wrap("loading project", std::move(project).error());
  if (auto built = ensureSinkImage(inv, *service, *project, inv.stop); !built) {
    return base::wrap("building the SMS sink image tallix:local", std::move(built).error());
  }
  if (auto up = service->Up(inv.stop, *project); !up) {
    // A published port that another container or program holds: say which one.
    if (auto busy = dockercompose::explainBusyPort(inv.world.env, up.error().message(), inv.stop))
      return base::wrap(*busy, std::move(up).error());
    return base::fail(std::move(up).error());
  }
  inv.term.err << "Stack is up.\n";
  inv.term.err.flush();
  return 0;
}

}  // namespace qv::cli
