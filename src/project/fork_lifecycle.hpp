#pragma once

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/random.hpp"
#include "config/config.hpp"
#include "postgres/file_copy.hpp"
#include "project/resolve.hpp"
#include "state/state.hpp"

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

// The fork lifecycle: create, sync, up, down and rm of a worktree's isolated environment, each
// run under the state lock. Every step the lifecycle takes goes through one of the small
// interfaces below, so that each failing step can be shown to leave nothing behind: after a
// failure no database, role or configuration directory exists that state.json does not record.
namespace qv::project {

// state.json of the home directory.
class ForkStateStore {
 public:
  virtual ~ForkStateStore() = default;
  // Takes the lock and reads; the lock is held until the result's release runs.
  virtual Result<state::Locked> read() = 0;
  // Replaces the state under the lock that read took.
  virtual Result<> write(const state::Locked& held, const state::State& s) = 0;
};

// The administrator of the shared PostgreSQL server.
class ForkDatabases {
 public:
  virtual ~ForkDatabases() = default;
  // The database and its login role of the same name, which owns it.
  virtual Result<> create(const std::string& name, const std::string& password) = 0;
  // Copies the source, whose objects `sourceRole` owns, into the existing, empty target: by a
  // file copy in the server when nothing else uses the source, else by dump and restore. Every
  // copied object belongs to the target's role (of the target's name). The report says which way
  // was taken.
  virtual Result<postgres::CopyReport> copy(const std::string& source,
                                            const std::string& sourceRole,
                                            const std::string& target) = 0;
  // Drops the database and its role, where they exist.
  virtual Result<> drop(const std::string& name) = 0;
};

// The Compose engine, for the fork's own Compose project.
class ForkEngine {
 public:
  virtual ~ForkEngine() = default;
  // The shared stack is installed and serving.
  virtual Result<> checkStackRunning() = 0;
  virtual Result<> up(const state::Fork& fork) = 0;
  // With `byName`, a fork whose worktree compose.yml is gone is stopped by its project name.
  virtual Result<> down(const state::Fork& fork, bool byName) = 0;
  // The running containers of the project's own Compose project (not the shared stack's), by
  // name, in the order they start: each after those it depends on.
  virtual Result<std::vector<std::string>> runningContainers(const std::string& project) = 0;
  // One container is stopped or started; one already so is left as it is.
  virtual Result<> stopContainer(const std::string& container) = 0;
  virtual Result<> startContainer(const std::string& container) = 0;
};

// The files of the home directory that forks are made from and of.
class ForkFiles {
 public:
  virtual ~ForkFiles() = default;
  // The project's central files exist (an old checkout-local layout is moved there).
  virtual Result<> syncProject(const projectIdentity& identity) = 0;
  virtual Result<config::Config> loadConfig() = 0;
  // The fork's configuration directory, and whether it exists.
  virtual Result<std::string> configDir(const std::string& forkID) = 0;
  virtual bool exists(const std::string& dir) = 0;
  // The fork's env file and Compose override, made from the project's central files.
  virtual Result<> writeConfig(const std::string& project, const std::string& forkID,
                               const std::string& database, const std::string& password,
                               const std::string& configDir, const config::Config& cfg) = 0;
  // Removes the directory and everything in it.
  virtual Result<> removeConfig(const std::string& dir) = 0;
};

// Everything the fork lifecycle touches.
struct ForkPeers {
  ForkStateStore& state;
  ForkDatabases& databases;
  ForkEngine& engine;
  ForkFiles& files;
  base::Clock& clock;
  base::Random& random;
  // Where the lifecycle tells the user how it went along the way (how a database was copied):
  // standard error.
  std::ostream& notes;
};

// How the project's database is copied into a fork. With `fast`, the project's running
// containers are stopped for the copy, so that nothing uses its database and the server can copy
// its files, and started again right after it, whatever the copy's outcome; the notes name the
// containers stopped and started. Without, a project that runs is copied by dump and restore.
struct ForkCopyOptions {
  bool fast = false;
};

// The fork of the worktree `identity` named by `requestedID` (normalised by forkID): its database
// is made as a copy of the project's and its env file and Compose override from the project's.
// A fork of that id for the same worktree and project is returned as it is. When a step fails,
// what the earlier steps made is removed again (the database and role, the configuration
// directory if this call made it) and state.json is left as it was; the project's containers
// that `fast` stopped are started again. When only that restart fails, the fork is made and
// recorded and the error says so: "created fork <quoted>, but starting project <quoted> again
// failed: <cause>". Errors: forkID's, "stopping project <quoted> for the copy: <cause>", "project
// <quoted> does not declare resources.postgres: true in qv.yml", "fork <quoted> already belongs to
// <path>", "fork id <quoted> is already the name of a project" (a project's records or directory
// have that name), "project <quoted> has no Quorvane-managed database", "database <quoted> is
// already tracked by Quorvane", and those of each step.
Result<state::Fork> createFork(ForkPeers& peers, const projectIdentity& identity,
                               std::string_view requestedID, ForkCopyOptions how = {});

// Stops the fork, then replaces its database with a fresh copy of the source project's (same
// name and password, so the env file stays valid) and records the time. A failure once the old
// database is gone drops what was made of the new one, so that a rerun starts clean. Errors:
// "stopping fork before sync: <cause>", "unknown fork <quoted>", "source database for <quoted> is
// not tracked", "stopping project <quoted> for the copy: <cause>", and those of each step. `how` as
// for createFork; a fork whose new copy is whole but whose project did not start again fails with
// "synced fork <quoted>, but starting project <quoted> again failed: <cause>".
Result<state::Fork> syncFork(ForkPeers& peers, const std::string& id, ForkCopyOptions how = {});

// Starts (after the shared-stack check) or stops the recorded fork's Compose project, holding
// the state lock throughout. With `byName` see ForkEngine::down. Errors: "unknown fork <quoted>"
// and the engine's.
Result<> forkUp(ForkPeers& peers, const std::string& id);
Result<> forkDown(ForkPeers& peers, const std::string& id, bool byName = false);

// Stops the fork (by name with `force`), drops its database and role, removes its configuration
// directory and then its records. A failure leaves the records of what is still there, so a
// rerun finishes the removal. Errors: "stopping fork before removal: <cause>", "unknown fork
// <quoted>", "removing fork config: <cause>", and those of each step.
Result<> removeFork(ForkPeers& peers, const std::string& id, bool force);

}  // namespace qv::project
