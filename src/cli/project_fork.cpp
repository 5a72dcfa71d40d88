#include "cli/project_fork.hpp"

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/quote.hpp"
#include "base/random.hpp"
#include "base/time.hpp"
#include "cli/common.hpp"
#include "cli/handlers.hpp"
#include "cli/progress.hpp"
#include "cli/project.hpp"
#include "dockercompose/model_cache.hpp"
#include "dockercompose/service.hpp"
#include "paths/paths.hpp"
#include "postgres/admin.hpp"
#include "postgres/file_copy.hpp"
#include "postgres/replace.hpp"
#include "project/fork.hpp"
#include "project/migrate.hpp"
#include "project/resolve.hpp"

#include <stdlib.h>

#include <filesystem>
#include <system_error>

namespace qv::cli {
namespace {

// The fork group's --path names the worktree; the project-wide path setting is not consulted.
Result<project::projectIdentity> resolveForkIdentity(const Invocation& inv) {
  return project::resolveProjectIdentity(inv.flagString("path"));
}

base::Json forkJSON(const state::Fork& f) {
  base::Json j = base::Json::object();
  j["id"] = f.id;
  j["source_project"] = f.source_project;
  j["path"] = f.path;
  j["database"] = f.database;
  j["config_dir"] = f.config_dir;
  j["hostname"] = f.hostname;
  j["created_at"] = base::format_rfc3339_nano(f.created_at);
  j["synced_at"] = base::format_rfc3339_nano(f.synced_at);
  return j;
}

// An empty directory of our own for the engine to run in when the project is addressed by name
// alone: without files, Compose would pick up any compose file of its working directory or its
// parents.
struct NeutralDir {
  std::string path;
  NeutralDir() {
    char tmpl[] = "/tmp/qv-compose-XXXXXX";
    if (::mkdtemp(tmpl)) path = tmpl;
  }
  ~NeutralDir() {
    if (!path.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  }
};

// The fork a command acts on: the id given, else the one fork recorded for the worktree that
// the working directory (or --path) is in, found as create found it.
Result<std::string> targetFork(const Invocation& inv) {
  const std::string& path = inv.flagString("path");
  if (!inv.args.empty()) {
    if (!path.empty()) return base::fail("give a fork id or --path, not both");
    return inv.args.front();
  }
  auto identity = project::resolveProjectIdentity(path);
  if (!identity) return base::wrap("no fork id given", std::move(identity).error());
  auto locked = readQuorvaneState();
  if (!locked) return base::fail(std::move(locked).error());
  auto ids = project::forksOfWorktree(locked->state, identity->Path);
  if (ids.empty()) {
    return base::fail("no fork is recorded for " + base::shown(identity->Path) +
                      " — give a fork id ('qv project fork ls' lists them)");
  }
  if (ids.size() > 1) {
    std::string list;
    for (const auto& id : ids) list += (list.empty() ? "" : ", ") + base::shown(id);
    return base::fail("several forks are recorded for " + base::shown(identity->Path) + ": " +
                      list + " — give one of their ids");
  }
  return ids.front();
}

// rm's work after its confirmation: stop the fork, drop its database and role, delete its
// config and records. Errors as rm reports them.
Result<> removeFork(Invocation& inv, const std::string& id, bool byName) {
  if (auto r = runForkCompose(inv, id, ForkCompose::stop, byName); !r) {
    return base::wrap("stopping fork before removal", std::move(r).error());
  }

  auto manager = quorvaneStateManager();
  if (!manager) return base::fail(std::move(manager).error());
  auto locked = manager->Read();
  if (!locked) return base::fail(std::move(locked).error());
  state::State& st = locked->state;
  auto it = st.forks.find(id);
  if (it == st.forks.end()) return base::fail("unknown fork " + base::quote(id));
  const state::Fork fork = it->second;

  const std::stop_token never;
  auto conn = postgres::ConnectAdmin(never, base::processEnvironment());
  if (!conn) return base::fail(std::move(conn).error());
  if (auto r = postgres::DropDatabase(never, *conn, fork.database); !r) {
    return base::fail(std::move(r).error());
  }
  std::error_code ec;
  std::filesystem::remove_all(fork.config_dir, ec);
  if (ec) {
    return base::wrap("removing fork config",
                      base::Error("remove " + fork.config_dir + ": " + ec.message()));
  }
  st.forks.erase(id);
  st.databases.erase(fork.database);
  if (auto r = manager->Write(st); !r) return base::fail(std::move(r).error());
  return {};
}

void printRemoved(Invocation& inv, const std::string& id) {
  inv.term.out << "Removed fork " << base::quote(id) << ".\n";
  inv.term.out.flush();
}

}  // namespace

void printFork(Invocation& inv, const state::Fork& fork) {
  if (inv.json()) {
    printJSON(inv, forkJSON(fork));
    return;
  }
  inv.term.out << "Created fork " << base::quote(fork.id) << ": https://"
               << base::shown(fork.hostname) << "\n";
  inv.term.out.flush();
}

Result<> runForkCompose(Invocation& inv, const std::string& id, ForkCompose op, bool byName) {
  // The lock is held across the Compose operation: other commands wait for the fork to settle.
  auto locked = readQuorvaneState();
  if (!locked) return base::fail(std::move(locked).error());
  auto it = locked->state.forks.find(id);
  if (it == locked->state.forks.end()) return base::fail("unknown fork " + base::quote(id));
  const state::Fork& fork = it->second;
  if (op == ForkCompose::start) {
    if (auto r = checkQuorvaneStackRunning(inv); !r) return r;
  }

  auto files =
      project::projectComposeFiles(fork.path, base::join_path(fork.config_dir, "compose.qv.yml"));
  // The fork's model is kept in its configuration directory, beside its env file.
  auto service = dockercompose::NewService(
      false, {eventProcessor(inv), dockercompose::withModelCache(base::join_path(
                                       fork.config_dir, dockercompose::kModelCacheFile))});
  if (!service) return base::fail(std::move(service).error());
  // Nothing cancels the Compose work: an interrupt must not leave the fork half started.
  const std::stop_token never;

  if (op == ForkCompose::stop && byName && !files && files.error().is(base::Errc::not_found)) {
    NeutralDir dir;
    if (dir.path.empty()) return base::fail("creating a directory for the engine failed");
    dockercompose::Project named;
    named.name = id;
    named.working_dir = dir.path;
    return service->DownWithoutVolumes(never, named);
  }

  if (!files) return base::wrap("loading fork project", std::move(files).error());
  auto loaded = service->LoadProjectFromPaths(never, fork.path, *files,
                                              {base::join_path(fork.config_dir, "env")}, id);
  if (!loaded) return base::wrap("loading fork project", std::move(loaded).error());
  if (op == ForkCompose::start) return service->UpWithBuild(never, *loaded);
  return service->DownWithoutVolumes(never, *loaded);
}

Result<int> runProjectForkCreate(Invocation& inv) {
  auto identity = resolveForkIdentity(inv);
  if (!identity) return base::fail(std::move(identity).error());
  auto id = project::forkID(inv.args.at(0));
  if (!id) return base::fail(std::move(id).error());
  if (!identity->Postgres) {
    return base::fail("project " + base::quote(identity->Name) +
                      " does not declare resources.postgres: true in qv.yml");
  }
  // The project's central files must exist (an old checkout-local layout is moved there): the
  // fork's are made from them.
  if (auto synced = project::syncProject(*identity); !synced) {
    return base::fail(std::move(synced).error());
  }

  // Held to the end, across the database copy: concurrent fork commands wait for this one.
  auto manager = quorvaneStateManager();
  if (!manager) return base::fail(std::move(manager).error());
  auto locked = manager->Read();
  if (!locked) return base::fail(std::move(locked).error());
  state::State& st = locked->state;

  if (auto it = st.forks.find(*id); it != st.forks.end()) {
    const state::Fork& existing = it->second;
    if (existing.path == identity->Path && existing.source_project == identity->Name) {
      printFork(inv, existing);
      return 0;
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
  if (auto dir = paths::Project(*id); dir && project::fileExists(*dir)) {
    return base::fail("fork id " + base::quote(*id) +
                      " is already the name of a project: " + base::shown(*dir) + " exists");
  }
  auto source = st.databases.find(identity->Name);
  if (source == st.databases.end()) {
    return base::fail("project " + base::quote(identity->Name) +
                      " has no Quorvane-managed database");
  }
  auto cfg = loadQuorvaneConfig();
  if (!cfg) return base::fail(std::move(cfg).error());
  const std::string database = project::postgresName(*id);
  if (st.databases.count(database)) {
    return base::fail("database " + base::quote(database) + " is already tracked by Quorvane");
  }
  auto password = base::generatePassword(24);
  if (!password) return base::fail(std::move(password).error());

  // The database work runs to its end whatever the user presses.
  const std::stop_token never;
  auto conn = postgres::ConnectAdmin(never, base::processEnvironment());
  if (!conn) return base::fail(std::move(conn).error());
  if (auto r = postgres::CreateDatabase(never, *conn, database, *password); !r) {
    return base::fail(std::move(r).error());
  }
  // A file copy in the server when nothing else uses the project's database, else a dump and
  // restore; the fork's role owns the copy either way.
  auto copied =
      postgres::CopyDatabase(never, *conn, base::processEnvironment(), source->second.name,
                             source->second.user, database, database);
  if (!copied) {
    (void)postgres::DropDatabase(never, *conn, database);
    return base::fail(std::move(copied).error());
  }
  inv.term.err << postgres::copyNote(source->second.name, *copied) << '\n';
  inv.term.err.flush();
  auto configDir = paths::Project(*id);
  if (!configDir) return base::fail(std::move(configDir).error());
  if (auto r = project::writeForkConfig(identity->Name, *id, database, *password, *configDir, *cfg);
      !r) {
    (void)postgres::DropDatabase(never, *conn, database);
    return base::fail(std::move(r).error());
  }

  const base::Time now = base::Time::now();
  st.databases[database] = state::Database{database, database, *password, now};
  state::Fork fork{
      *id, identity->Name, identity->Path, database, *configDir, cfg->ProjectHost(*id), now, now};
  st.forks[*id] = fork;
  if (auto r = manager->Write(st); !r) return base::fail(std::move(r).error());
  printFork(inv, fork);
  return 0;
}

Result<int> runProjectForkSync(Invocation& inv) {
  if (!inv.flagBool("yes")) {
    return base::fail("fork sync replaces all data in the fork database — rerun with --yes");
  }
  auto target = targetFork(inv);
  if (!target) return base::fail(std::move(target).error());
  const std::string& id = *target;
  if (auto r = runForkCompose(inv, id, ForkCompose::stop); !r) {
    return base::wrap("stopping fork before sync", std::move(r).error());
  }

  auto manager = quorvaneStateManager();
  if (!manager) return base::fail(std::move(manager).error());
  auto locked = manager->Read();
  if (!locked) return base::fail(std::move(locked).error());
  state::State& st = locked->state;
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

  const std::stop_token never;
  auto conn = postgres::ConnectAdmin(never, base::processEnvironment());
  if (!conn) return base::fail(std::move(conn).error());
  if (auto r = postgres::DropDatabase(never, *conn, record.name); !r) {
    return base::fail(std::move(r).error());
  }
  // Same name and password: the fork's env file stays valid.
  if (auto r = postgres::CreateDatabase(never, *conn, record.name, record.password); !r) {
    return base::fail(std::move(r).error());
  }
  auto copied =
      postgres::CopyDatabase(never, *conn, base::processEnvironment(), source->second.name,
                             source->second.user, record.name, record.name);
  if (!copied) return base::fail(std::move(copied).error());
  inv.term.err << postgres::copyNote(source->second.name, *copied) << '\n';
  inv.term.err.flush();

  fork.synced_at = base::Time::now();
  if (auto r = manager->Write(st); !r) return base::fail(std::move(r).error());
  printFork(inv, fork);
  return 0;
}

Result<int> runProjectForkUp(Invocation& inv) {
  auto id = targetFork(inv);
  if (!id) return base::fail(std::move(id).error());
  if (auto r = runForkCompose(inv, *id, ForkCompose::start); !r) {
    return base::fail(std::move(r).error());
  }
  return 0;
}

Result<int> runProjectForkDown(Invocation& inv) {
  auto id = targetFork(inv);
  if (!id) return base::fail(std::move(id).error());
  if (auto r = runForkCompose(inv, *id, ForkCompose::stop); !r) {
    return base::fail(std::move(r).error());
  }
  return 0;
}

Result<int> runProjectForkRm(Invocation& inv) {
  if (!inv.flagBool("yes")) {
    return base::fail("fork rm deletes the fork database and generated config — rerun with --yes");
  }
  auto id = targetFork(inv);
  if (!id) return base::fail(std::move(id).error());
  if (auto r = removeFork(inv, *id, inv.flagBool("force")); !r) {
    return base::fail(std::move(r).error());
  }
  printRemoved(inv, *id);
  return 0;
}

Result<int> runProjectForkLs(Invocation& inv) {
  auto locked = readQuorvaneState();
  if (!locked) return base::fail(std::move(locked).error());
  if (inv.json()) {
    base::Json list = base::Json::array();
    for (const auto& [id, fork] : locked->state.forks) list.push_back(forkJSON(fork));
    printJSON(inv, list);
    return 0;
  }
  // Scripts read nothing from an empty list; a person is told so.
  if (locked->state.forks.empty() && inv.term.out_is_tty) inv.term.out << "No forks.\n";
  for (const auto& [id, fork] : locked->state.forks) {
    inv.term.out << base::shown(fork.id) << "\t" << base::shown(fork.database) << "\t"
                 << base::shown(fork.path) << "\n";
  }
  inv.term.out.flush();
  return 0;
}

Result<int> runProjectForkPrune(Invocation& inv) {
  std::vector<state::Fork> gone;
  {
    auto locked = readQuorvaneState();
    if (!locked) return base::fail(std::move(locked).error());
    gone = project::goneForks(locked->state);
  }
  if (gone.empty()) {
    if (inv.json()) {
      printJSON(inv, base::Json::array());
    } else {
      inv.term.out << "No forks whose worktree is gone.\n";
      inv.term.out.flush();
    }
    return 0;
  }
  if (!inv.json()) {
    inv.term.out << "Forks whose worktree is gone:\n";
    for (const auto& f : gone) {
      inv.term.out << "  " << base::shown(f.id) << "\t" << base::shown(f.path) << "\n";
    }
    inv.term.out.flush();
  }
  if (!inv.flagBool("yes")) {
    auto go =
        confirmTypedYes(inv,
                        "This stops " + std::to_string(gone.size()) +
                            " fork(s) and deletes their databases, roles and generated config.",
                        kContinuePrompt);
    if (!go) return base::fail(std::move(go).error());
    if (!*go) return 0;
  }

  // One fork's failure does not keep the others: each is complete on its own, and a rerun
  // takes up what is left.
  base::Json removed = base::Json::array();
  size_t failed = 0;
  for (const auto& f : gone) {
    if (auto r = removeFork(inv, f.id, true); !r) {
      ++failed;
      inv.term.err << "removing fork " << base::quote(f.id) << ": " << r.error().message() << "\n";
      inv.term.err.flush();
      continue;
    }
    if (inv.json()) {
      removed.push_back(forkJSON(f));
    } else {
      printRemoved(inv, f.id);
    }
  }
  if (inv.json()) printJSON(inv, removed);
  if (failed) {
    return base::fail(std::to_string(failed) + " of " + std::to_string(gone.size()) +
                      " forks could not be removed");
  }
  return 0;
}

}  // namespace qv::cli
