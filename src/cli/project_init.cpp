/*
 * Sets up a Quorvane project for a checkout. runProjectInit reads the checkout's Compose services,
 * then settles the name, the Postgres and S3 choices and the browser routes, and hands them to
 * project::initProject. These come either from flags or from a terminal interview, and any single
 * setup flag switches the whole command to flag mode, so no question is asked. The interview
 * helpers share one LineReader on the terminal input and loop through askUntil, which asks again
 * after each refused answer. The name rule depends on whether S3 is used, so the name is checked
 * again once that answer is known.
 */
#include "base/env.hpp"
#include "base/files.hpp"
#include "base/line_reader.hpp"
#include "base/quote.hpp"
#include "base/strings.hpp"
#include "cli/common.hpp"
#include "cli/handlers.hpp"
#include "cli/project.hpp"
#include "cli/provisioned.hpp"
#include "paths/paths.hpp"
#include "project/declaration.hpp"
#include "project/init.hpp"

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qv::cli {
namespace {

// Directory names that say nothing about the project: init asks for a name in them.
bool genericDirectoryName(const std::string& name) {
  // Only exact, case-sensitive matches count, so "App" or "src2" are not generic.
  static const std::array<const char*, 6> kGeneric = {"app",  "src",  "project",
                                                      "code", "repo", "dev"};
  for (const char* g : kGeneric) {
    if (name == g) return true;
  }
  return false;
}

// Asks until `accept` takes the answer: a refused answer is explained on standard error and the
// question comes again, so earlier answers are kept. The end of input ends the interview.
template <class T>
Result<T> askUntil(base::LineReader& reader, base::Terminal& term, const std::string& question,
                   const std::function<Result<T>(const std::string&)>& accept) {
  // There is no retry limit: the loop ends only when accept succeeds or ask fails, for example at
  // the end of input.
  for (;;) {
    auto answer = ask(reader, term, question);
    if (!answer) return base::fail(std::move(answer).error());
    auto taken = accept(*answer);
    if (taken) return taken;
    // Only the refusal message is shown, and the next pass asks the same question again.
    term.err << taken.error().message() << "\n";
    term.err.flush();
  }
}

Result<bool> askYesNoAgain(base::LineReader& reader, base::Terminal& term,
                           const std::string& question) {
  return askUntil<bool>(reader, term, question, [](const std::string& answer) -> Result<bool> {
    // Lowercasing first lets "Y", "YES" and "No" match, and an empty answer (just Enter) means no,
    // as the [y/N] prompts say.
    std::string a = base::toLower(answer);
    if (a.empty() || a == "n" || a == "no") return false;
    if (a == "y" || a == "yes") return true;
    return base::fail("please answer yes or no");
  });
}

// The project name asked in the interview, offering `fallback` (empty: no default).
Result<std::string> askProjectName(base::LineReader& reader, base::Terminal& term,
                                   const std::string& question, const std::string& fallback,
                                   bool bucket) {
  return askUntil<std::string>(reader, term, question,
                               [&](const std::string& answer) -> Result<std::string> {
                                 // An empty answer takes the fallback; with no fallback, the empty
                                 // name goes to checkProjectName, which decides whether to accept
                                 // it.
                                 const std::string name = answer.empty() ? fallback : answer;
                                 // bucket is passed to the check, so the rule applied follows
                                 // whether the project uses S3.
                                 if (auto ok = paths::checkProjectName(name, bucket); !ok) {
                                   return base::fail(std::move(ok).error());
                                 }
                                 return name;
                               });
}

// The name a flag or the directory gives, checked before anything is asked or made. The
// directory's name, when it breaks the rule, comes with a suggestion to pass as --name.
Result<std::string> settledName(const std::string& flag, const std::string& directory,
                                bool bucket) {
  if (!flag.empty()) {
    if (auto ok = paths::checkProjectName(flag, bucket); !ok) {
      std::string message = ok.error().message();
      // The hint is added only when it is non-empty and differs from the flag, so a name that
      // suggestProjectName cannot improve gets no example.
      if (auto hint = paths::suggestProjectName(flag, bucket); !hint.empty() && hint != flag) {
        message += "; for example --name " + hint;
      }
      return base::fail(message);
    }
    return flag;
  }
  // The directory name is taken without asking, so an invalid one fails here. The message always
  // ends with a value for --name: the suggestion, or the placeholder NAME.
  if (auto ok = paths::checkProjectName(directory, bucket); !ok) {
    auto hint = paths::suggestProjectName(directory, bucket);
    return base::fail("the directory name " + base::quote(directory) +
                      " is not a valid project name (" + ok.error().message() + "); pass --name " +
                      (hint.empty() ? "NAME" : hint));
  }
  return directory;
}

// The browser routes, asked service by service in name order. A refused answer is asked again.
Result<std::vector<project::initRoute>> interviewInitRoutes(base::LineReader& reader,
                                                            base::Terminal& term,
                                                            const project::initCompose& compose) {
  std::vector<project::initRoute> routes;
  for (const auto& [name, service] : compose.services) {
    auto reachable = askYesNoAgain(
        reader, term, "Is " + base::quote(name) + " reachable from a browser? [y/N]: ");
    if (!reachable) return base::fail(std::move(reachable).error());
    if (!*reachable) continue;
    // A default that is no usable port is not offered.
    std::optional<std::string> fallback = project::composePort(service);
    // A Compose port that fails checkRoutePort is dropped, so an empty answer then counts as
    // giving no port rather than taking an invalid default.
    if (fallback && !project::checkRoutePort(*fallback)) fallback.reset();
    std::string hint = fallback ? " [" + *fallback + "]" : "";
    auto port = askUntil<std::string>(
        reader, term, "Internal port for " + base::quote(name) + hint + ": ",
        [&](const std::string& answer) -> Result<std::string> {
          // An empty answer is refused only when no default exists; otherwise the default, or the
          // typed port, is checked and returned.
          if (answer.empty() && !fallback) {
            return base::fail("a browser-reachable service needs an internal port");
          }
          return project::checkRoutePort(answer.empty() ? *fallback : answer);
        });
    if (!port) return base::fail(std::move(port).error());
    // The route's paths start empty and are filled in below.
    routes.push_back({name, *port, {}});
  }
  if (routes.size() == 1) {
    routes[0].paths = {"/*"};
    return routes;
  }
  for (auto& route : routes) {
    auto paths = askUntil<std::vector<std::string>>(
        reader, term,
        "Paths for " + base::quote(route.service) + " (comma-separated, e.g. /api/* or /*): ",
        [](const std::string& answer) -> Result<std::vector<std::string>> {
          // An answer that splits into no pieces is refused, and a single invalid path refuses the
          // whole answer.
          auto pieces = project::splitPaths(answer);
          if (pieces.empty()) {
            return base::fail("a browser-reachable service needs at least one path");
          }
          for (const auto& p : pieces) {
            if (auto ok = project::checkRoutePath(p); !ok) return base::fail(std::move(ok).error());
          }
          return pieces;
        });
    if (!paths) return base::fail(std::move(paths).error());
    route.paths = std::move(*paths);
  }
  return routes;
}

}  // namespace

// qv project init: the checkout is checked, then the name, resources and routes come from the
// flags or the interview; project::initProject makes the project (each resource printed as db
// create and bucket create print it) and takes back what it made when a step fails.
Result<int> runProjectInit(Invocation& inv) {
  // The command reads the terminal, so --json is refused before anything is read or made.
  if (inv.json()) return base::fail("qv project init is interactive and does not support --json");

  const std::string pathFlag = projectPathFlag(inv);
  // An empty --path means the working directory. The path is made absolute so that the directory
  // name taken below is its last component.
  auto dir = base::absolute_path(pathFlag.empty() ? "." : pathFlag);
  if (!dir) return base::fail(std::move(dir).error());
  const std::string& root = *dir;

  auto compose = project::readInitCheckout(root);
  if (!compose) return base::fail(std::move(compose).error());

  const std::vector<std::string>& routeValues = inv.flagList("route");
  // Any one of these flags selects flag mode, and flagChanged lets an explicit --postgres=false or
  // --s3=false count too.
  const bool setupFlags = inv.flagBool("non-interactive") || !inv.flagString("name").empty() ||
                          inv.flagChanged("postgres") || inv.flagChanged("s3") ||
                          !routeValues.empty();

  base::LineReader reader(inv.term.in_fd);
  // This takes the text after the last '/', so /work/shop gives "shop". With no '/', npos + 1
  // wraps to 0 and the whole string is taken.
  const std::string directory = root.substr(root.find_last_of('/') + 1);
  std::string name;
  bool postgres = false, s3 = false;
  std::vector<project::initRoute> routes;
  if (setupFlags) {
    postgres = inv.flagBool("postgres");
    s3 = inv.flagBool("s3");
    // s3 is passed as bucket, so with --s3 the name is checked under the S3 rule.
    auto settled = settledName(inv.flagString("name"), directory, s3);
    if (!settled) return base::fail(std::move(settled).error());
    name = std::move(*settled);
    // --route values are parsed against the checkout's Compose services.
    auto parsed = project::parseInitRoutes(routeValues, *compose);
    if (!parsed) return base::fail(std::move(parsed).error());
    routes = std::move(*parsed);
  } else {
    // The directory name is used as is, and a name is asked for only when it is invalid or
    // generic.
    name = directory;
    const bool valid = bool(paths::checkProjectName(directory));
    if (!valid || genericDirectoryName(directory)) {
      // A valid but generic name is offered as its own default, so "app" offers "app"; an invalid
      // name offers the suggestion instead.
      const std::string fallback = valid ? directory : paths::suggestProjectName(directory);
      auto answer = askProjectName(reader, inv.term,
                                   "The directory is " + base::quote(directory) + ". Project name" +
                                       (fallback.empty() ? "" : " [" + fallback + "]") + ": ",
                                   fallback, false);
      if (!answer) return base::fail(std::move(answer).error());
      name = std::move(*answer);
    }
    auto pg = askYesNoAgain(reader, inv.term, "Does this project use Postgres? [y/N]: ");
    if (!pg) return base::fail(std::move(pg).error());
    auto store = askYesNoAgain(reader, inv.term,
                               "Does this project use S3-compatible object storage? [y/N]: ");
    if (!store) return base::fail(std::move(store).error());
    postgres = *pg;
    s3 = *store;
    // The name was first checked without the S3 rule. Once S3 is chosen it is checked again, and
    // if refused it is asked for with a suggested default.
    if (s3) {
      if (auto ok = paths::checkProjectName(name, true); !ok) {
        inv.term.err << ok.error().message() << "\n";
        auto again = askProjectName(reader, inv.term,
                                    "Project name: ", paths::suggestProjectName(name, true), true);
        if (!again) return base::fail(std::move(again).error());
        name = std::move(*again);
      }
    }
    auto asked = interviewInitRoutes(reader, inv.term, *compose);
    if (!asked) return base::fail(std::move(asked).error());
    routes = std::move(*asked);
  }

  // The callbacks print each database and bucket as initProject makes it, and the report's notes
  // go to standard error.
  project::InitReport report{
      [&](const project::ProvisionedDatabase& db) { printDBCreate(inv, db); },
      [&](const project::ProvisionedBucket& bucket, const config::Config& cfg) {
        printBucketCreate(inv, cfg, bucket);
      },
      inv.term.err};
  // routes is moved into the request and not used afterwards, and the returned config supplies the
  // root domain for the address printed below.
  auto cfg = project::initProject(inv.world.env, inv.stop,
                                  {root, name, postgres, s3, std::move(routes)}, *compose, report);
  if (!cfg) return base::fail(std::move(cfg).error());
  const std::string& rootDomain = cfg->RootDomain;

  inv.term.out << "Configured Quorvane project " << base::quote(name) << " at https://"
               << base::shown(name) << ".qv." << rootDomain << "\n"
               << "Run 'qv project up' to start it.\n";
  inv.term.out.flush();
  return 0;
}

}  // namespace qv::cli
