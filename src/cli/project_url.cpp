#include "base/json.hpp"
#include "base/quote.hpp"
#include "cli/common.hpp"
#include "cli/handlers.hpp"
#include "cli/project.hpp"

namespace qv::cli {

// qv project url [--db]: APP_URL (or DATABASE_URL) of the env file of the fork that contains the
// directory, else of the project. Reads files only; no engine.
Result<int> runProjectURL(Invocation& inv) {
  auto identity = resolveProjectIdentity(inv);
  if (!identity) return base::fail(std::move(identity).error());
  auto env = currentProjectEnv(inv, *identity);
  if (!env) return base::fail(std::move(env).error());
  auto vars = project::readEnvFile(env->envFile);
  if (!vars) return base::fail(std::move(vars).error());
  const std::string variable = inv.flagBool("db") ? "DATABASE_URL" : "APP_URL";
  auto it = vars->find(variable);
  if (it == vars->end() || it->second.empty()) {
    return base::fail(variable + " is not configured for this project");
  }
  if (inv.json()) {
    base::Json doc = base::Json::object();
    if (!env->forkID.empty()) doc["fork"] = env->forkID;
    doc["url"] = it->second;
    printJSON(inv, doc);
  } else {
    // The env file may be a checkout's .env.qv: its text reaches the terminal escaped.
    inv.term.out << base::shown(it->second) << '\n';
  }
  return 0;
}

}  // namespace qv::cli
