#include "project/fork_lifecycle.hpp"

#include "base/quote.hpp"
#include "project/fork.hpp"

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

void noteCopy(ForkPeers& peers, const std::string& source, const postgres::CopyReport& report) {
  peers.notes << postgres::copyNote(source, report) << '\n';
  peers.notes.flush();
}

}  // namespace

Result<state::Fork> createFork(ForkPeers& peers, const projectIdentity& identity,
                               std::string_view requestedID) {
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
  // restore; the fork's role owns the copy either way.
  auto copied = peers.databases.copy(source->second.name, source->second.user, database);
  if (!copied) return base::fail(std::move(copied).error());
  noteCopy(peers, source->second.name, *copied);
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
  if (auto r = peers.state.write(next); !r) return base::fail(std::move(r).error());
  undo.commit();
  return fork;
}

Result<state::Fork> syncFork(ForkPeers& peers, const std::string& id) {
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
  auto copied = peers.databases.copy(source->second.name, source->second.user, record.name);
  if (!copied) {
    (void)peers.databases.drop(record.name);
    return base::fail(std::move(copied).error());
  }
  noteCopy(peers, source->second.name, *copied);
  fork.synced_at = peers.clock.now();
  // The new copy is whole and the records still name it; only the time goes unrecorded.
  if (auto r = peers.state.write(st); !r) return base::fail(std::move(r).error());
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
  if (auto r = peers.state.write(st); !r) return base::fail(std::move(r).error());
  return {};
}

}  // namespace qv::project
