#include "base/files.hpp"
#include "base/line_reader.hpp"
#include "base/quote.hpp"
#include "cli/common.hpp"
#include "cli/handlers.hpp"
#include "cli/project.hpp"
#include "paths/paths.hpp"
#include "project/declaration.hpp"
#include "project/generate.hpp"

#include <array>
#include <string>
#include <vector>

namespace qv::cli {
namespace {

// Directory names that say nothing about the project: init asks for a name in them.
bool genericDirectoryName(const std::string& name) {
  static const std::array<const char*, 6> kGeneric = {"app",  "src",  "project",
                                                      "code", "repo", "dev"};
  for (const char* g : kGeneric) {
    if (name == g) return true;
  }
  return false;
}

// The browser routes, asked service by service in name order.
Result<std::vector<project::initRoute>> interviewInitRoutes(base::LineReader& reader,
                                                            base::Terminal& term,
                                                            const project::initCompose& compose) {
  std::vector<project::initRoute> routes;
  for (const auto& [name, service] : compose.services) {
    auto reachable =
        askYesNo(reader, term, "Is " + base::quote(name) + " reachable from a browser? [y/N]: ");
    if (!reachable) return base::fail(std::move(reachable).error());
    if (!*reachable) continue;
    auto fallback = project::composePort(service);
    std::string hint = fallback ? " [" + *fallback + "]" : "";
    auto port = ask(reader, term, "Internal port for " + base::quote(name) + hint + ": ");
    if (!port) return base::fail(std::move(port).error());
    std::string chosen = port->empty() ? fallback.value_or("") : *port;
    if (chosen.empty()) return base::fail("a browser-reachable service needs an internal port");
    routes.push_back({name, chosen, {}});
  }
  if (routes.size() == 1) {
    routes[0].paths = {"/*"};
    return routes;
  }
  for (auto& route : routes) {
    auto answer =
        ask(reader, term,
            "Paths for " + base::quote(route.service) + " (comma-separated, e.g. /api/* or /*): ");
    if (!answer) return base::fail(std::move(answer).error());
    route.paths = project::splitPaths(*answer);
    if (route.paths.empty()) {
      return base::fail("a browser-reachable service needs at least one path");
    }
  }
  return routes;
}

}  // namespace

// qv project init: checks the checkout, settles the name, resources and routes (from flags or
// an interview), provisions through db create and bucket create, then writes the central env
// file and compose.qv.yml, qv.yml and the .gitignore entries. Nothing is rolled back.
Result<int> runProjectInit(Invocation& inv) {
  if (inv.json()) return base::fail("qv project init is interactive and does not support --json");

  const std::string pathFlag = projectPathFlag(inv);
  auto dir = base::absolute_path(pathFlag.empty() ? "." : pathFlag);
  if (!dir) return base::fail(std::move(dir).error());
  const std::string& root = *dir;

  if (project::fileExists(root + "/qv.yml")) {
    return base::fail(root + " already has qv.yml; this is already a Quorvane project");
  }
  const std::string composePath = root + "/compose.yml";
  auto composeText = base::read_file(composePath);
  if (!composeText) return base::wrap("reading " + composePath, std::move(composeText).error());
  auto compose = project::parseInitCompose(*composeText);
  if (!compose) return base::wrap("parsing compose.yml", std::move(compose).error());
  if (compose->services.empty()) return base::fail("compose.yml has no services");

  const std::vector<std::string>& routeValues = inv.flagList("route");
  const bool setupFlags = inv.flagBool("non-interactive") || !inv.flagString("name").empty() ||
                          inv.flagChanged("postgres") || inv.flagChanged("s3") ||
                          !routeValues.empty();

  base::LineReader reader(inv.term.in_fd);
  std::string name = inv.flagString("name");
  if (name.empty()) {
    name = root.substr(root.find_last_of('/') + 1);
    if (!setupFlags && genericDirectoryName(name)) {
      auto answer =
          ask(reader, inv.term,
              "The directory is " + base::quote(name) + ". Project name [" + name + "]: ");
      if (!answer) return base::fail(std::move(answer).error());
      if (!answer->empty()) name = *answer;
    }
  }
  if (auto valid = paths::validateProjectName(name); !valid) {
    return base::fail(std::move(valid).error());
  }

  bool postgres = false, s3 = false;
  std::vector<project::initRoute> routes;
  if (setupFlags) {
    postgres = inv.flagBool("postgres");
    s3 = inv.flagBool("s3");
    auto parsed = project::parseInitRoutes(routeValues, *compose);
    if (!parsed) return base::fail(std::move(parsed).error());
    routes = std::move(*parsed);
  } else {
    auto pg = askYesNo(reader, inv.term, "Does this project use Postgres? [y/N]: ");
    if (!pg) return base::fail(std::move(pg).error());
    auto store =
        askYesNo(reader, inv.term, "Does this project use S3-compatible object storage? [y/N]: ");
    if (!store) return base::fail(std::move(store).error());
    postgres = *pg;
    s3 = *store;
    auto asked = interviewInitRoutes(reader, inv.term, *compose);
    if (!asked) return base::fail(std::move(asked).error());
    routes = std::move(*asked);
  }

  if (postgres) {
    if (auto r = createDatabase(inv, name); !r || *r != 0) return r;
  }
  if (s3) {
    if (auto r = createBucket(inv, name); !r || *r != 0) return r;
  }

  auto cfg = loadQuorvaneConfig();
  if (!cfg) return base::fail(std::move(cfg).error());
  const std::string rootDomain = cfg->RootDomain;

  auto configDir = paths::Project(name);
  if (!configDir) return base::fail(std::move(configDir).error());
  auto envFile = paths::ProjectEnv(name);
  if (!envFile) return base::fail(std::move(envFile).error());
  auto overrideFile = paths::ProjectCompose(name);
  if (!overrideFile) return base::fail(std::move(overrideFile).error());
  if (auto made = base::make_dirs(*configDir, 0700); !made) {
    return base::fail(std::move(made).error());
  }
  if (project::fileExists(*envFile) || project::fileExists(*overrideFile)) {
    return base::fail("quorvane config already exists for project " + base::quote(name) + " in " +
                      *configDir);
  }

  auto env = project::initEnv(name, rootDomain, postgres, s3);
  if (!env) return base::fail(std::move(env).error());
  if (auto w = base::write_file(*envFile, *env, 0600); !w) return base::fail(std::move(w).error());
  auto override = project::initComposeQV(name, rootDomain, *envFile, compose->services, routes);
  if (auto w = base::write_file(*overrideFile, override, 0644); !w) {
    return base::fail(std::move(w).error());
  }
  auto declaration = project::initQVYAML(name, rootDomain, postgres, s3, routes);
  if (auto w = base::write_file(root + "/qv.yml", declaration, 0644); !w) {
    return base::fail(std::move(w).error());
  }
  if (auto w = project::addQuorvaneGitignore(root + "/.gitignore"); !w) {
    return base::fail(std::move(w).error());
  }

  inv.term.out << "Configured Quorvane project " << base::quote(name) << " at https://" << name
               << ".qv." << rootDomain << "\n"
               << "Run 'qv project up' to start it.\n";
  inv.term.out.flush();
  return 0;
}

}  // namespace qv::cli
