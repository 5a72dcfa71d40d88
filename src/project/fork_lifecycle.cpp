#include "project/fork_lifecycle.hpp"

#include "base/quote.hpp"
#include "project/fork.hpp"

#include <optional>
#include <vector>

namespace qv::project {
namespace {

// What createFork has made so far, taken away again unless the fork is committed. Clean-up
// failures are not reported: the step's own error is the one the user needs.
class CreationUndo {
 public:
  explicit CreationUndo(ForkPeers& peers) : peers_(peers) {}
  CreationUndo(const CreationUndo&) = delete;
  CreationUndo& operator=(const CreationUndo&) = delete;
  ~CreationUndo() {
    if (committed_) return;
    if (!configDir_.empty()) (void)peers_.files.removeConfig(configDir_);
    if (!database_.empty()) (void)peers_.databases.drop(database_);
  }

  void madeDatabase(const std::string& name) { database_ = name; }
  void madeConfigDir(const std::string& dir) { configDir_ = dir; }
  void commit() { committed_ = true; }

 private:
  ForkPeers& peers_;
  std::string database_;
  std::string configDir_;
  bool committed_ = false;
};

std::string containerList(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + base::shown(n);
  return out;
}

void note(ForkPeers& peers, const std::string& line) {
  peers.notes << line << '\n';
  peers.notes.flush();
}

// The project's running containers, stopped for a file copy of its database and started again
// by resume() or, on any early return, by the destructor. Starting goes on past a container
// that fails, so one broken service keeps no other one down.
class ProjectPause {
 public:
  explicit ProjectPause(ForkPeers& peers) : peers_(peers) {}
  ProjectPause(const ProjectPause&) = delete;
  ProjectPause& operator=(const ProjectPause&) = delete;
  ~ProjectPause() { (void)resume(); }

  // Stops the running containers of `project`, dependents first. A failure starts again those
  // already stopped.
  Result<> stop(const std::string& project) {
    project_ = project;
    auto running = peers_.engine.runningContainers(project);
    if (!running) return fail(std::move(running).error());
    for (auto it = running->rbegin(); it != running->rend(); ++it) {
      if (auto r = peers_.engine.stopContainer(*it); !r) {
        (void)resume();
        return fail(std::move(r).error());
      }
      stopped_.insert(stopped_.begin(), *it);
    }
    if (!stopped_.empty()) {
      note(peers_, "Stopped project " + base::quote(project) +
                       " for the copy: " + containerList(stopped_) + ".");
    }
    return {};
  }

  // Starts what stop stopped, dependencies first; the first failure is returned.
  Result<> resume() {
    std::vector<std::string> stopped = std::move(stopped_);
    stopped_.clear();
    if (stopped.empty()) return {};
    std::optional<base::Error> first;
    std::vector<std::string> started;
    for (const auto& c : stopped) {
      if (auto r = peers_.engine.startContainer(c); !r) {
        note(peers_, "Could not start " + base::shown(c) + " again: " + r.error().message());
        if (!first) first = std::move(r).error();
        continue;
      }
      started.push_back(c);
    }
    if (!started.empty()) {
      note(peers_,
           "Started project " + base::quote(project_) + " again: " + containerList(started) + ".");
    }
    if (first) return base::fail(std::move(*first));
    return {};
  }

 private:
  Result<> fail(base::Error e) {
    return base::wrap("stopping project " + base::quote(project_) + " for the copy", std::move(e));
  }

  ForkPeers& peers_;
  std::string project_;
  std::vector<std::string> stopped_;  // in start order
};

// The error of a fork that was made or synced whole while its project did not start again.
base::Error restartFailed(const std::string& what, const std::string& fork,
                          const std::string& project, base::Error cause) {
  return std::move(cause).wrap(what + " fork " + base::quote(fork) + ", but starting project " +
                               base::quote(project) + " again failed");
}

void noteCopy(ForkPeers& peers, const std::string& source, const postgres::CopyReport& report) {
  note(peers, postgres::copyNote(source, report));
}

}  // namespace

Result<state::Fork> createFork(ForkPeers& peers, const projectIdentity& identity,
                               std::string_view requestedID, ForkCopyOptions how) {
  auto id = forkID(requestedID);
  if (!id) return base::fail(std::move(id).error());
  if (!identity.Postgres) {
    return base::fail("project " + base::quote(identity.Name) +
                      " does not declare resources.postgres: true in qv.yml");
  }
  // The project's central files must exist: the fork's are made from them.
  if (auto synced = peers.files.syncProject(identity); !synced) {
    return base::fail(std::move(synced).error());
  }

  // Held to the end, across the database copy: concurrent fork commands wait for this one.
  auto locked = peers.state.read();
  if (!locked) return base::fail(std::move(locked).error());
  state::State& st = locked->state;

  if (auto it = st.forks.find(*id); it != st.forks.end()) {
    const state::Fork& existing = it->second;
    if (existing.path == identity.Path && existing.source_project == identity.Name) {
      return existing;
    }
    return base::fail("fork " + base::quote(*id) + " already belongs to " +
                      base::shown(existing.path));
  }
  // A fork never takes a project's name: the two would share a config directory, a Compose
  // project and a host. Project names are never shaped like fork ids, but names from before
  // that rule, and directories left by them, may be.
  if (st.projects.count(*id) || st.databases.count(*id) || st.buckets.count(*id)) {
    return base::fail("fork id " + base::quote(*id) + " is already the name of a project");
  }
  if (auto dir = peers.files.configDir(*id); dir && peers.files.exists(*dir)) {
    return base::fail("fork id " + base::quote(*id) +
                      " is already the name of a project: " + base::shown(*dir) + " exists");
  }
  auto source = st.databases.find(identity.Name);
  if (source == st.databases.end()) {
    return base::fail("project " + base::quote(identity.Name) +
                      " has no Quorvane-managed database");
  }
  auto cfg = peers.files.loadConfig();
  if (!cfg) return base::fail(std::move(cfg).error());
  const std::string database = postgresName(*id);
  if (st.databases.count(database)) {
    return base::fail("database " + base::quote(database) + " is already tracked by Quorvane");
  }
  auto password = base::generatePassword(peers.random, 24);
  if (!password) return base::fail(std::move(password).error());

  CreationUndo undo(peers);
  if (auto r = peers.databases.create(database, *password); !r) {
    return base::fail(std::move(r).error());
  }
  undo.madeDatabase(database);
  // A file copy in the server when nothing else uses the project's database, else a dump and
  // restore; the fork's role owns the copy either way. The project is down only for the copy.
  ProjectPause pause(peers);
  if (how.fast) {
    if (auto r = pause.stop(identity.Name); !r) return base::fail(std::move(r).error());
  }
  auto copied = peers.databases.copy(source->second.name, source->second.user, database);
  if (copied) noteCopy(peers, source->second.name, *copied);
  auto restarted = pause.resume();
  if (!copied) return base::fail(std::move(copied).error());
  auto configDir = peers.files.configDir(*id);
  if (!configDir) return base::fail(std::move(configDir).error());
  // A directory that was there before is not ours to remove.
  if (!peers.files.exists(*configDir)) undo.madeConfigDir(*configDir);
  if (auto r = peers.files.writeConfig(identity.Name, *id, database, *password, *configDir, *cfg);
      !r) {
    return base::fail(std::move(r).error());
  }

  const base::Time now = peers.clock.now();
  state::State next = st;
  next.databases[database] = state::Database{database, database, *password, now};
  state::Fork fork{*id,        identity.Name,         identity.Path, database,
                   *configDir, cfg->ProjectHost(*id), now,           now};
  next.forks[*id] = fork;
  if (auto r = peers.state.write(*locked, next); !r) return base::fail(std::move(r).error());
  undo.commit();
  if (!restarted) {
    return base::fail(restartFailed("created", *id, identity.Name, std::move(restarted).error()));
  }
  return fork;
}

Result<state::Fork> syncFork(ForkPeers& peers, const std::string& id, ForkCopyOptions how) {
  if (auto r = forkDown(peers, id); !r) {
    return base::wrap("stopping fork before sync", std::move(r).error());
  }

  auto locked = peers.state.read();
  if (!locked) return base::fail(std::move(locked).error());
  state::State st = locked->state;
  auto it = st.forks.find(id);
  if (it == st.forks.end()) return base::fail("unknown fork " + base::quote(id));
  state::Fork& fork = it->second;
  auto source = st.databases.find(fork.source_project);
  if (source == st.databases.end()) {
    return base::fail("source database for " + base::quote(fork.source_project) +
                      " is not tracked");
  }
  // A missing record reads as an empty one; the drop then fails with the server's error.
  state::Database record;
  if (auto d = st.databases.find(fork.database); d != st.databases.end()) record = d->second;

  if (auto r = peers.databases.drop(record.name); !r) return base::fail(std::move(r).error());
  // Same name and password: the fork's env file stays valid. Once the old copy is gone, a half
  // made new one is dropped again, so that the next sync starts from nothing.
  if (auto r = peers.databases.create(record.name, record.password); !r) {
    (void)peers.databases.drop(record.name);
    return base::fail(std::move(r).error());
  }
  ProjectPause pause(peers);
  if (how.fast) {
    if (auto r = pause.stop(fork.source_project); !r) {
      (void)peers.databases.drop(record.name);
      return base::fail(std::move(r).error());
    }
  }
  auto copied = peers.databases.copy(source->second.name, source->second.user, record.name);
  if (copied) noteCopy(peers, source->second.name, *copied);
  auto restarted = pause.resume();
  if (!copied) {
    (void)peers.databases.drop(record.name);
    return base::fail(std::move(copied).error());
  }
  fork.synced_at = peers.clock.now();
  // The new copy is whole and the records still name it; only the time goes unrecorded.
  if (auto r = peers.state.write(*locked, st); !r) return base::fail(std::move(r).error());
  if (!restarted) {
    return base::fail(
        restartFailed("synced", fork.id, fork.source_project, std::move(restarted).error()));
  }
  return fork;
}

namespace {

enum class ComposeOp { start, stop };

Result<> forkCompose(ForkPeers& peers, const std::string& id, ComposeOp op, bool byName) {
  // The lock is held across the Compose operation: other commands wait for the fork to settle.
  auto locked = peers.state.read();
  if (!locked) return base::fail(std::move(locked).error());
  auto it = locked->state.forks.find(id);
  if (it == locked->state.forks.end()) return base::fail("unknown fork " + base::quote(id));
  if (op == ComposeOp::stop) return peers.engine.down(it->second, byName);
  if (auto r = peers.engine.checkStackRunning(); !r) return r;
  return peers.engine.up(it->second);
}

}  // namespace

Result<> forkUp(ForkPeers& peers, const std::string& id) {
  return forkCompose(peers, id, ComposeOp::start, false);
}

Result<> forkDown(ForkPeers& peers, const std::string& id, bool byName) {
  return forkCompose(peers, id, ComposeOp::stop, byName);
}

Result<> removeFork(ForkPeers& peers, const std::string& id, bool force) {
  if (auto r = forkDown(peers, id, force); !r) {
    return base::wrap("stopping fork before removal", std::move(r).error());
  }

  auto locked = peers.state.read();
  if (!locked) return base::fail(std::move(locked).error());
  state::State st = locked->state;
  auto it = st.forks.find(id);
  if (it == st.forks.end()) return base::fail("unknown fork " + base::quote(id));
  const state::Fork fork = it->second;

  // Each step removes something the records still name, so a rerun after a failure goes on
  // where this one stopped.
  if (auto r = peers.databases.drop(fork.database); !r) return base::fail(std::move(r).error());
  if (auto r = peers.files.removeConfig(fork.config_dir); !r) {
    return base::wrap("removing fork config", std::move(r).error());
  }
  st.forks.erase(id);
  st.databases.erase(fork.database);
  if (auto r = peers.state.write(*locked, st); !r) return base::fail(std::move(r).error());
  return {};
}

}  // namespace qv::project
