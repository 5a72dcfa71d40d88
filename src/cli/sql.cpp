#include "cli/common.hpp"
#include "cli/handlers.hpp"
#include "cli/project.hpp"
#include "postgres/container.hpp"
#include "postgres/replace.hpp"
#include "project/fork.hpp"

#include <optional>
#include <string>

namespace qv::cli {
namespace {

// The login of the database that the state records for the project or fork: the fork's
// database, or the one named like the project. Nothing when the state has no such record.
Result<std::optional<postgres::Login>> recordedLogin(const Invocation& inv,
                                                     const project::projectIdentity& identity,
                                                     const std::string& forkID) {
  auto locked = readQuorvaneState(inv);
  if (!locked) return base::fail(std::move(locked).error());
  const state::State& st = locked->state;
  std::string name = identity.Name;
  if (!forkID.empty()) {
    auto fork = st.forks.find(forkID);
    if (fork != st.forks.end()) name = fork->second.database;
  }
  auto rec = st.databases.find(name);
  if (rec == st.databases.end()) return std::optional<postgres::Login>();
  return std::optional<postgres::Login>(
      postgres::Login{rec->second.user, rec->second.password, rec->second.name});
}

}  // namespace

// qv sql: psql inside the stack's database container on the database of the project or fork
// that holds the working directory. Interactive at a terminal; piped input runs as a script.
// The session is not cancelled by an interrupt: psql handles the user's Ctrl-C itself and the
// session ends when psql ends. qv exits with psql's status.
//
// The connection comes from the state's record of the database, not from the env file, which
// a checkout's .env.qv may have filled. Only a database that the state does not know is reached
// through DATABASE_URL, and only when that is a plain PostgreSQL URL.
Result<int> runSQL(Invocation& inv) {
  auto identity = project::resolveProjectIdentity("");
  if (!identity) return base::fail(std::move(identity).error());
  auto env = project::currentProjectEnv(inv.world.env, *identity, "");
  if (!env) return base::fail(std::move(env).error());
  auto login = recordedLogin(inv, *identity, env->forkID);
  if (!login) return base::fail(std::move(login).error());

  Result<int> code = 0;
  if (*login) {
    code = postgres::PSQLSession(inv.world.env, {}, **login, inv.term.in_fd, inv.term.out,
                                 &inv.term.err, databaseHousekeeping(inv));
  } else {
    auto vars = project::readEnvFile(env->envFile);
    if (!vars) return base::fail(std::move(vars).error());
    auto it = vars->find("DATABASE_URL");
    if (it == vars->end() || it->second.empty()) {
      return base::fail("DATABASE_URL is not configured for this project");
    }
    std::string url = it->second;
    if (auto r = project::validatePostgresURL(url); !r) {
      return base::wrap("invalid DATABASE_URL for current project", std::move(r).error());
    }
    if (auto r = postgres::checkSourceURL(url); !r) {
      return base::wrap("invalid DATABASE_URL for current project", std::move(r).error());
    }
    // Inside the database container the server listens on localhost, not on its network name.
    if (auto at = url.find("@db:5432/"); at != std::string::npos) {
      url.replace(at, 9, "@localhost:5432/");
    }
    code = postgres::PSQLSession(inv.world.env, {}, url, inv.term.in_fd, inv.term.out,
                                 &inv.term.err, databaseHousekeeping(inv));
  }
  if (!code) return base::fail(std::move(code).error());
  if (*code != 0) {
    // Reported like any error, but the exit status is psql's own, so scripts can tell a
    // connection failure (2) from a failed script (3).
    return base::fail(
        base::Error("psql exited with status " + std::to_string(*code)).with_exit_status(*code));
  }
  return 0;
}

}  // namespace qv::cli
