#include "cli/handlers.hpp"
#include "cli/project.hpp"
#include "postgres/container.hpp"

#include <string>

namespace qv::cli {

// qv sql: psql inside the stack's database container on the database of the project or fork
// that holds the working directory. Interactive at a terminal; piped input runs as a script.
// The session is not cancelled by an interrupt: psql handles the user's Ctrl-C itself and the
// session ends when psql ends. qv exits with psql's status.
Result<int> runSQL(Invocation& inv) {
  auto identity = project::resolveProjectIdentity("");
  if (!identity) return base::fail(std::move(identity).error());
  auto env = project::currentProjectEnv(*identity, "");
  if (!env) return base::fail(std::move(env).error());
  auto vars = project::readEnvFile(env->envFile);
  if (!vars) return base::fail(std::move(vars).error());
  auto it = vars->find("DATABASE_URL");
  if (it == vars->end() || it->second.empty()) {
    return base::fail("DATABASE_URL is not configured for this project");
  }
  // Inside the database container the server listens on localhost, not on its network name.
  std::string url = it->second;
  if (auto at = url.find("@db:5432/"); at != std::string::npos) {
    url.replace(at, 9, "@localhost:5432/");
  }
  auto code = postgres::PSQLSession({}, url, inv.term.in_fd, inv.term.out, &inv.term.err);
  if (!code) return base::fail(std::move(code).error());
  if (*code != 0) {
    // Reported like any error, but the exit status is psql's own, so scripts can tell a
    // connection failure (2) from a failed script (3).
    const std::string message = "psql exited with status " + std::to_string(*code);
    inv.term.err << "Error: " << message << "\n" << message << "\n";
    inv.term.err.flush();
  }
  return *code;
}

}  // namespace qv::cli
