/*
 * Implements the real fork-lifecycle peers over the home's state file, an administrator PostgreSQL
 * connection, Compose and the Docker client. The state manager, the admin connection and the
 * Docker client are each built on first use and kept in an optional member, so later calls on the
 * same object reuse them. A failed build leaves the member empty, so the next call tries again.
 * Every PostgreSQL, Compose and Docker call gets kNever, a default token with no stop state, so
 * only checkStackRunning can be stopped. Fork Compose calls rebuild their service and project on
 * every call.
 */
#include "project/fork_peers.hpp"

#include "base/files.hpp"
#include "base/temp_dir.hpp"
#include "dockercompose/model_cache.hpp"
#include "dockercompose/running_services.hpp"
#include "paths/paths.hpp"
#include "postgres/admin.hpp"
#include "postgres/file_copy.hpp"
#include "project/fork.hpp"
#include "project/home.hpp"
#include "project/migrate.hpp"

#include <filesystem>
#include <system_error>

namespace qv::project {
namespace {

// Nothing cancels the work of these peers.
const std::stop_token kNever;

}  // namespace

// The manager is stored only after homeStateManager succeeds; on failure manager_ stays empty and
// the next read retries.
Result<state::Locked> HomeForkState::read() {
  if (!manager_) {
    auto manager = homeStateManager(env_);
    if (!manager) return base::fail(std::move(manager).error());
    manager_ = std::move(*manager);
  }
  return manager_->Read();
}

Result<> HomeForkState::write(const state::Locked& held, const state::State& s) {
  // The manager is not used here: the Locked handle that read returned does the writing, so a
  // write needs the handle from an earlier read.
  return held.write(s);
}

Result<postgres::Connection*> AdminForkDatabases::connection() {
  if (!conn_) {
    auto conn = postgres::ConnectAdmin(kNever, env_);
    if (!conn) return base::fail(std::move(conn).error());
    conn_.emplace(std::move(*conn));
  }
  // The pointer refers into conn_, which nothing in this class resets, so it stays valid for the
  // object's lifetime.
  return &*conn_;
}

Result<> AdminForkDatabases::create(const std::string& name, const std::string& password) {
  auto conn = connection();
  if (!conn) return base::fail(std::move(conn).error());
  return postgres::CreateDatabase(kNever, **conn, name, password);
}

Result<postgres::CopyReport> AdminForkDatabases::copy(const std::string& source,
                                                      const std::string& sourceRole,
                                                      const std::string& target) {
  auto conn = connection();
  if (!conn) return base::fail(std::move(conn).error());
  return postgres::CopyDatabase(kNever, **conn, env_, source, sourceRole, target, target);
}

Result<> AdminForkDatabases::drop(const std::string& name) {
  auto conn = connection();
  if (!conn) return base::fail(std::move(conn).error());
  return postgres::DropDatabase(kNever, **conn, name);
}

Result<> ComposeForkEngine::checkStackRunning() {
  return project::checkStackRunning(env_, stop_);
}

namespace {

// The fork's Compose stack: the worktree's files with the fork's override.
Result<std::vector<std::string>> forkComposeFiles(const state::Fork& fork) {
  // The fork's override file is compose.qv.yml in its configuration directory, not in the
  // worktree.
  return projectComposeFiles(fork.path, base::join_path(fork.config_dir, "compose.qv.yml"));
}

// The engine for the fork; its model is kept in the fork's configuration directory, beside its
// env file.
Result<dockercompose::Service> forkService(const base::Getenv& env,
                                           const std::vector<dockercompose::Option>& options,
                                           const state::Fork& fork) {
  // The options are copied so that options_ does not gain another model-cache option on every
  // call, which would pile up caches of earlier forks.
  std::vector<dockercompose::Option> withCache = options;
  withCache.push_back(dockercompose::withModelCache(
      base::join_path(fork.config_dir, dockercompose::kModelCacheFile)));
  return dockercompose::NewService(env, false, withCache);
}

Result<dockercompose::Project> loadFork(dockercompose::Service& service, const state::Fork& fork,
                                        Result<std::vector<std::string>> files) {
  // A failure to list the files gets the same "loading fork project" prefix as a failed load, so
  // up and down report both the same way.
  if (!files) return base::wrap("loading fork project", std::move(files).error());
  // The fork's env file is config_dir/env, and fork.id names the Compose project.
  auto loaded = service.LoadProjectFromPaths(kNever, fork.path, *files,
                                             {base::join_path(fork.config_dir, "env")}, fork.id);
  if (!loaded) return base::wrap("loading fork project", std::move(loaded).error());
  return loaded;
}

}  // namespace

Result<> ComposeForkEngine::up(const state::Fork& fork) {
  // The files are listed first, but a failure there is reported only through loadFork, so a failed
  // service build takes precedence.
  auto files = forkComposeFiles(fork);
  auto service = forkService(env_, options_, fork);
  if (!service) return base::fail(std::move(service).error());
  auto loaded = loadFork(*service, fork, std::move(files));
  if (!loaded) return base::fail(std::move(loaded).error());
  return service->UpWithBuild(kNever, *loaded);
}

Result<> ComposeForkEngine::down(const state::Fork& fork, bool byName) {
  auto files = forkComposeFiles(fork);
  auto service = forkService(env_, options_, fork);
  if (!service) return base::fail(std::move(service).error());
  // Only a by-name teardown whose file list is not_found, such as when the worktree is gone, falls
  // back to the project name alone; any other listing error fails in loadFork.
  if (byName && !files && files.error().is(base::Errc::not_found)) {
    // An empty directory of our own for the engine to run in: without files, Compose would
    // pick up any compose file of its working directory or its parents.
    auto dir = base::TempDir::make("qv-compose-");
    if (!dir) return base::wrap("creating a directory for the engine", std::move(dir).error());
    dockercompose::Project named;
    named.name = fork.id;
    named.working_dir = dir->path();
    // dir is a local of this block, so it still exists while DownWithoutVolumes runs.
    return service->DownWithoutVolumes(kNever, named);
  }
  auto loaded = loadFork(*service, fork, std::move(files));
  if (!loaded) return base::fail(std::move(loaded).error());
  // Volumes are kept, so the fork's data survives a down.
  return service->DownWithoutVolumes(kNever, *loaded);
}

// Same lazy pattern as the admin connection, but the error is wrapped with "creating Docker
// client".
Result<docker::Client*> ComposeForkEngine::client() {
  if (!client_) {
    auto made = docker::Client::fromEnvironment(env_);
    if (!made) return base::wrap("creating Docker client", std::move(made).error());
    client_.emplace(std::move(*made));
  }
  return &*client_;
}

Result<std::vector<std::string>> ComposeForkEngine::runningContainers(const std::string& project) {
  auto c = client();
  if (!c) return base::fail(std::move(c).error());
  auto running = dockercompose::runningServiceContainers(**c, project, kNever);
  if (!running) return base::fail(std::move(running).error());
  std::vector<std::string> names;
  // Only the container names are kept, in the order runningServiceContainers returned them.
  for (const auto& container : *running) names.push_back(container.name());
  return names;
}

Result<> ComposeForkEngine::stopContainer(const std::string& container) {
  auto c = client();
  if (!c) return base::fail(std::move(c).error());
  return (*c)->stopContainer(container, kNever);
}

Result<> ComposeForkEngine::startContainer(const std::string& container) {
  auto c = client();
  if (!c) return base::fail(std::move(c).error());
  return (*c)->startContainer(container, kNever);
}

Result<> HomeForkFiles::syncProject(const projectIdentity& identity) {
  // Only success matters; the value syncProject returns is dropped.
  auto synced = project::syncProject(env_, identity);
  if (!synced) return base::fail(std::move(synced).error());
  return {};
}

Result<config::Config> HomeForkFiles::loadConfig() {
  return homeConfig(env_);
}

Result<std::string> HomeForkFiles::configDir(const std::string& forkID) {
  return paths::Project(env_, forkID);
}

bool HomeForkFiles::exists(const std::string& dir) {
  return fileExists(dir);
}

Result<> HomeForkFiles::writeConfig(const std::string& project, const std::string& forkID,
                                    const std::string& database, const std::string& password,
                                    const std::string& configDir, const config::Config& cfg) {
  return writeForkConfig(env_, project, forkID, database, password, configDir, cfg);
}

Result<> HomeForkFiles::removeConfig(const std::string& dir) {
  std::error_code ec;
  // The error_code form does not throw, and a path that does not exist is removed as zero entries
  // without error, so removing an absent directory succeeds.
  std::filesystem::remove_all(dir, ec);
  if (ec) return base::fail("remove " + dir + ": " + ec.message());
  return {};
}

}  // namespace qv::project
