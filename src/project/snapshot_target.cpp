#include "project/snapshot_target.hpp"

#include "base/files.hpp"
#include "base/quote.hpp"
#include "paths/paths.hpp"
#include "project/fork.hpp"
#include "project/home.hpp"

namespace qv::project {

Result<SnapshotTarget> snapshotTarget(const projectIdentity& identity, const state::State& st,
                                      const std::string& dir,
                                      const std::function<Result<std::string>()>& projectEnvFile,
                                      const EnvFileReader& readEnv) {
  if (!identity.Postgres) {
    return base::fail("project " + base::quote(identity.Name) +
                      " does not declare resources.postgres: true in qv.yml");
  }
  const state::Fork* match = nullptr;
  for (const auto& held : forksHolding(st, identity, dir)) {
    const state::Fork& fork = *held.fork;
    if (match) {
      return base::fail("multiple Quorvane forks match this path (" + base::quote(match->path) +
                        " and " + base::quote(fork.path) +
                        ") — remove the stale fork before snapshotting");
    }
    match = &fork;
  }
  const std::string name = match ? match->database : identity.Name;
  auto rec = st.databases.find(name);
  if (rec == st.databases.end()) {
    return base::fail("current project database " + base::quote(name) +
                      " is not tracked by Quorvane");
  }
  if (rec->second.user != rec->second.name) {
    return base::fail("current project database " + base::quote(name) + " uses unsupported user " +
                      base::quote(rec->second.user));
  }
  std::string envFile;
  if (match) {
    envFile = base::join_path(match->config_dir, "env");
  } else {
    auto env = projectEnvFile();
    if (!env) return base::fail(std::move(env).error());
    envFile = *env;
  }
  auto vars = readEnv(envFile);
  if (!vars) return base::fail(std::move(vars).error());
  auto url = vars->find("DATABASE_URL");
  if (url == vars->end() || url->second.empty()) {
    return base::fail("DATABASE_URL is not configured for this project");
  }
  auto fromURL = databaseNameFromURL(url->second);
  if (!fromURL) return base::wrap("invalid DATABASE_URL for current project", fromURL.error());
  if (*fromURL != rec->second.name) {
    return base::fail("current project DATABASE_URL points to " + base::quote(*fromURL) +
                      ", but Quorvane state expects " + base::quote(rec->second.name) +
                      " — refusing to replace either database");
  }
  return SnapshotTarget{rec->second, match ? match->id : ""};
}

Result<SnapshotTarget> currentProjectDatabase(const base::Getenv& env) {
  auto identity = resolveProjectIdentity("");
  if (!identity) return base::fail(std::move(identity).error());
  auto projectEnv = [&] { return paths::ProjectEnv(env, identity->Name); };
  if (!identity->Postgres) return snapshotTarget(*identity, {}, "", projectEnv, readEnvFile);
  auto manager = homeStateManager(env);
  if (!manager) return base::fail(std::move(manager).error());
  auto locked = manager->Read();
  if (!locked) return base::fail(std::move(locked).error());
  return snapshotTarget(*identity, locked->state, projectPathOrWorkingDir(""), projectEnv,
                        readEnvFile);
}

}  // namespace qv::project
