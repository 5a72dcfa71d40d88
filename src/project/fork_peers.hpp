#pragma once

#include "base/env.hpp"
#include "base/world.hpp"
#include "docker/client.hpp"
#include "dockercompose/service.hpp"
#include "postgres/connection.hpp"
#include "project/fork_lifecycle.hpp"

#include <optional>
#include <stop_token>
#include <vector>

// The real peers of the fork lifecycle: the home's state.json and files, the shared PostgreSQL
// server and the Compose engine. None of their work can be cancelled: an interrupt must not
// leave a fork half made, half copied or half started.
namespace qv::project {

// state.json through homeStateManager.
class HomeForkState final : public ForkStateStore {
 public:
  explicit HomeForkState(base::Getenv env) : env_(std::move(env)) {}
  Result<state::Locked> read() override;
  Result<> write(const state::Locked& held, const state::State& s) override;

 private:
  base::Getenv env_;
  std::optional<state::Manager> manager_;
};

// The administrator connection, opened on first use and kept for the rest of the command.
class AdminForkDatabases final : public ForkDatabases {
 public:
  explicit AdminForkDatabases(base::Getenv env) : env_(std::move(env)) {}
  Result<> create(const std::string& name, const std::string& password) override;
  Result<postgres::CopyReport> copy(const std::string& source, const std::string& sourceRole,
                                    const std::string& target) override;
  Result<> drop(const std::string& name) override;

 private:
  Result<postgres::Connection*> connection();
  base::Getenv env_;
  std::optional<postgres::Connection> conn_;
};

// Compose, run with the options given (progress rendering) and each fork's model cache kept in
// its configuration directory; the shared-stack check honours `stop`.
class ComposeForkEngine final : public ForkEngine {
 public:
  ComposeForkEngine(std::stop_token stop, base::Getenv env,
                    std::vector<dockercompose::Option> options)
      : stop_(std::move(stop)), env_(std::move(env)), options_(std::move(options)) {}
  Result<> checkStackRunning() override;
  Result<> up(const state::Fork& fork) override;
  Result<> down(const state::Fork& fork, bool byName) override;
  Result<std::vector<std::string>> runningContainers(const std::string& project) override;
  Result<> stopContainer(const std::string& container) override;
  Result<> startContainer(const std::string& container) override;

 private:
  Result<docker::Client*> client();

  std::stop_token stop_;
  base::Getenv env_;
  std::vector<dockercompose::Option> options_;
  std::optional<docker::Client> client_;
};

// The project's central files and the fork's configuration directory under the home.
class HomeForkFiles final : public ForkFiles {
 public:
  explicit HomeForkFiles(base::Getenv env) : env_(std::move(env)) {}
  Result<> syncProject(const projectIdentity& identity) override;
  Result<config::Config> loadConfig() override;
  Result<std::string> configDir(const std::string& forkID) override;
  bool exists(const std::string& dir) override;
  Result<> writeConfig(const std::string& project, const std::string& forkID,
                       const std::string& database, const std::string& password,
                       const std::string& configDir, const config::Config& cfg) override;
  Result<> removeConfig(const std::string& dir) override;

 private:
  base::Getenv env_;
};

// The real peers together, on the world's environment, clock and random source.
struct RealForkPeers {
  RealForkPeers(std::stop_token stop, std::vector<dockercompose::Option> composeOptions,
                const base::World& world, std::ostream& notes)
      : state(world.env),
        databases(world.env),
        engine(std::move(stop), world.env, std::move(composeOptions)),
        files(world.env),
        peers{state, databases, engine, files, world.clock, world.random, notes} {}
  RealForkPeers(const RealForkPeers&) = delete;
  RealForkPeers& operator=(const RealForkPeers&) = delete;

  HomeForkState state;
  AdminForkDatabases databases;
  ComposeForkEngine engine;
  HomeForkFiles files;
  ForkPeers peers;
};

}  // namespace qv::project
