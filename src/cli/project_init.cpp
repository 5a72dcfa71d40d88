#include "base/env.hpp"
#include "base/files.hpp"
#include "base/line_reader.hpp"
#include "base/quote.hpp"
#include "base/strings.hpp"
#include "cli/common.hpp"
#include "cli/handlers.hpp"
#include "cli/project.hpp"
#include "minio/admin.hpp"
#include "minio/bucket_name.hpp"
#include "minio/s3.hpp"
#include "paths/paths.hpp"
#include "postgres/admin.hpp"
#include "project/declaration.hpp"
#include "project/generate.hpp"

#include <unistd.h>

#include <array>
#include <functional>
#include <optional>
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

// Asks until `accept` takes the answer: a refused answer is explained on standard error and the
// question comes again, so earlier answers are kept. The end of input ends the interview.
template <class T>
Result<T> askUntil(base::LineReader& reader, base::Terminal& term, const std::string& question,
                   const std::function<Result<T>(const std::string&)>& accept) {
  for (;;) {
    auto answer = ask(reader, term, question);
    if (!answer) return base::fail(std::move(answer).error());
    auto taken = accept(*answer);
    if (taken) return taken;
    term.err << taken.error().message() << "\n";
    term.err.flush();
  }
}

Result<bool> askYesNoAgain(base::LineReader& reader, base::Terminal& term,
                           const std::string& question) {
  return askUntil<bool>(reader, term, question, [](const std::string& answer) -> Result<bool> {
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
                                 const std::string name = answer.empty() ? fallback : answer;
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
      if (auto hint = paths::suggestProjectName(flag, bucket); !hint.empty() && hint != flag) {
        message += "; for example --name " + hint;
      }
      return base::fail(message);
    }
    return flag;
  }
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
    if (fallback && !project::checkRoutePort(*fallback)) fallback.reset();
    std::string hint = fallback ? " [" + *fallback + "]" : "";
    auto port = askUntil<std::string>(
        reader, term, "Internal port for " + base::quote(name) + hint + ": ",
        [&](const std::string& answer) -> Result<std::string> {
          if (answer.empty() && !fallback) {
            return base::fail("a browser-reachable service needs an internal port");
          }
          return project::checkRoutePort(answer.empty() ? *fallback : answer);
        });
    if (!port) return base::fail(std::move(port).error());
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

// What init provisioned itself, undone when a later step fails: a database and role or a
// bucket, user and policy that did not exist before, and their records. Nothing else is
// touched: a resource that was already recorded stays. The undo runs to the end whatever an
// interrupt says, and reports on standard error what it removed or could not remove.
class Provisioned {
 public:
  explicit Provisioned(Invocation& inv, std::string name) : inv_(inv), name_(std::move(name)) {}
  Provisioned(const Provisioned&) = delete;
  Provisioned& operator=(const Provisioned&) = delete;

  void madeDatabase() { database_ = true; }
  void madeBucket() { bucket_ = true; }

  void undo() {
    if (bucket_) undoBucket();
    if (database_) undoDatabase();
    bucket_ = database_ = false;
  }

 private:
  void note(const std::string& what, const Result<>& r) {
    if (r) {
      inv_.term.err << "Removed " << what << " again.\n";
    } else {
      inv_.term.err << "Note: could not remove " << what << ": " << r.error().message() << "\n";
    }
    inv_.term.err.flush();
  }

  Result<> forget(bool database) {
    auto manager = quorvaneStateManager();
    if (!manager) return base::fail(std::move(manager).error());
    auto locked = manager->Read();
    if (!locked) return base::fail(std::move(locked).error());
    if (database) {
      locked->state.databases.erase(name_);
    } else {
      locked->state.buckets.erase(name_);
    }
    return manager->Write(locked->state);
  }

  void undoDatabase() {
    Result<> r = [&]() -> Result<> {
      auto conn = postgres::ConnectAdmin({}, base::processEnvironment());
      if (!conn) return base::fail(std::move(conn).error());
      if (auto d = postgres::DropDatabase({}, *conn, name_); !d) return d;
      return forget(true);
    }();
    note("database " + base::quote(name_) + " and its user", r);
  }

  void undoBucket() {
    Result<> r = [&]() -> Result<> {
      auto s3 = minio::NewS3Client();
      if (!s3) return base::fail(std::move(s3).error());
      auto exists = minio::BucketExists({}, *s3, name_);
      if (!exists) return base::fail(std::move(exists).error());
      if (*exists) {
        if (auto d = minio::RemoveBucket({}, *s3, name_); !d) return d;
      }
      // The user goes before the policy: MinIO refuses to remove a policy still attached. A
      // step that failed before making them leaves nothing to remove.
      if (auto admin = minio::NewAdminClient()) {
        (void)minio::RemoveUser({}, *admin, name_);
        (void)minio::RemovePolicy({}, *admin, name_);
      }
      return forget(false);
    }();
    note("bucket " + base::quote(name_), r);
  }

  Invocation& inv_;
  std::string name_;
  bool database_ = false;
  bool bucket_ = false;
};

// Before anything is made: a database or bucket that init would create must not exist
// unrecorded in its server (it would be refused there after other things were made), and the
// servers must answer. Returns which resources init will create itself.
struct Plan {
  bool createDatabase = false;
  bool createBucket = false;
};

Result<Plan> checkResources(Invocation& inv, const std::string& name, bool postgres, bool s3) {
  Plan plan;
  if (!postgres && !s3) return plan;
  auto locked = readQuorvaneState(inv.stop);
  if (!locked) return base::wrap("reading state", std::move(locked).error());
  plan.createDatabase = postgres && !locked->state.databases.count(name);
  plan.createBucket = s3 && !locked->state.buckets.count(name);
  locked->release();

  if (plan.createDatabase) {
    auto conn = postgres::ConnectAdmin(inv.stop, base::processEnvironment());
    if (!conn) return base::fail(std::move(conn).error());
    auto exists = postgres::DatabaseExists(inv.stop, *conn, name);
    if (!exists) return base::fail(std::move(exists).error());
    auto role =
        conn->query("SELECT EXISTS(SELECT 1 FROM pg_roles WHERE rolname = $1)", {name}, inv.stop);
    if (!role) return base::wrap("checking role existence", std::move(role).error());
    const bool roleExists =
        role->size() == 1 && role->values[0].size() == 1 && role->values[0][0] == "t";
    if (*exists || roleExists) {
      return base::fail("database " + base::quote(name) +
                        " already exists in Postgres but is not tracked by qv — refusing to "
                        "clobber. If this database is safe to overwrite, remove it manually first");
    }
  }
  if (plan.createBucket) {
    if (auto ok = minio::checkBucketName(name, true); !ok) return base::fail(ok.error());
    auto s3client = minio::NewS3Client();
    if (!s3client) return base::fail(std::move(s3client).error());
    auto exists = minio::BucketExists(inv.stop, *s3client, name);
    if (!exists) return base::fail(std::move(exists).error());
    if (*exists) {
      return base::fail("bucket " + base::quote(name) +
                        " already exists in MinIO but is not tracked by qv — refusing to "
                        "clobber. If this bucket is safe to overwrite, remove it manually first");
    }
    if (auto admin = minio::NewAdminClient(); !admin) return base::fail(std::move(admin).error());
  }
  return plan;
}

// Files written so far, removed again when a later step fails. `.gitignore` only gains lines
// and is left as it is.
class WrittenFiles {
 public:
  ~WrittenFiles() {
    if (done_) return;
    for (auto it = files_.rbegin(); it != files_.rend(); ++it) (void)base::remove_file(*it);
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  void createdDirectory(std::string dir) { dir_ = std::move(dir); }
  Result<> write(const std::string& path, const std::string& text, int mode) {
    auto w = base::write_file_atomic(path, text, {.mode = static_cast<mode_t>(mode)});
    if (w) files_.push_back(path);
    return w;
  }
  void keep() { done_ = true; }

 private:
  std::vector<std::string> files_;
  std::string dir_;
  bool done_ = false;
};

}  // namespace

// qv project init: checks the checkout, the name, the resources, the routes and the central
// configuration before anything is made; then provisions through db create and bucket create
// and writes the central env file and compose.qv.yml, qv.yml and the .gitignore entries. When a
// step fails, what the earlier ones made is removed again.
Result<int> runProjectInit(Invocation& inv) {
  if (inv.json()) return base::fail("qv project init is interactive and does not support --json");

  const std::string pathFlag = projectPathFlag(inv);
  auto dir = base::absolute_path(pathFlag.empty() ? "." : pathFlag);
  if (!dir) return base::fail(std::move(dir).error());
  const std::string& root = *dir;

  // The checkout's files are checked before anything is made: a qv.yml or .gitignore that is a
  // link (or anything but a small regular file) is refused here, not after provisioning.
  auto declared = base::regular_file_exists(root + "/qv.yml");
  if (!declared) return base::fail(std::move(declared).error());
  if (*declared) {
    return base::fail(base::shown(root) +
                      " already has qv.yml; this is already a Quorvane project");
  }
  if (auto ignore = base::regular_file_exists(root + "/.gitignore"); !ignore) {
    return base::fail(std::move(ignore).error());
  }
  auto compose = project::readCheckoutCompose(root);
  if (!compose) return base::fail(std::move(compose).error());

  const std::vector<std::string>& routeValues = inv.flagList("route");
  const bool setupFlags = inv.flagBool("non-interactive") || !inv.flagString("name").empty() ||
                          inv.flagChanged("postgres") || inv.flagChanged("s3") ||
                          !routeValues.empty();

  base::LineReader reader(inv.term.in_fd);
  const std::string directory = root.substr(root.find_last_of('/') + 1);
  std::string name;
  bool postgres = false, s3 = false;
  std::vector<project::initRoute> routes;
  if (setupFlags) {
    postgres = inv.flagBool("postgres");
    s3 = inv.flagBool("s3");
    auto settled = settledName(inv.flagString("name"), directory, s3);
    if (!settled) return base::fail(std::move(settled).error());
    name = std::move(*settled);
    auto parsed = project::parseInitRoutes(routeValues, *compose);
    if (!parsed) return base::fail(std::move(parsed).error());
    routes = std::move(*parsed);
  } else {
    name = directory;
    const bool valid = bool(paths::checkProjectName(directory));
    if (!valid || genericDirectoryName(directory)) {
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

  auto cfg = loadQuorvaneConfig();
  if (!cfg) return base::fail(std::move(cfg).error());
  const std::string rootDomain = cfg->RootDomain;

  auto configDir = paths::Project(name);
  if (!configDir) return base::fail(std::move(configDir).error());
  auto envFile = paths::ProjectEnv(name);
  if (!envFile) return base::fail(std::move(envFile).error());
  auto overrideFile = paths::ProjectCompose(name);
  if (!overrideFile) return base::fail(std::move(overrideFile).error());
  if (project::fileExists(*envFile) || project::fileExists(*overrideFile)) {
    return base::fail("quorvane config already exists for project " + base::quote(name) + " in " +
                      *configDir);
  }

  auto plan = checkResources(inv, name, postgres, s3);
  if (!plan) return base::fail(std::move(plan).error());

  // Everything is checked: from here on, a failure removes what was made before it.
  Provisioned made(inv, name);
  auto failed = [&](base::Error e) -> Result<int> {
    made.undo();
    return base::fail(std::move(e));
  };
  if (postgres) {
    auto r = createDatabase(inv, name);
    if (r && plan->createDatabase) made.madeDatabase();
    if (!r) return failed(std::move(r).error());
    if (*r != 0) return r;
  }
  if (s3) {
    // A bucket step that fails part-way may leave the bucket or its user behind.
    if (plan->createBucket) made.madeBucket();
    auto r = createBucket(inv, name);
    if (!r) return failed(std::move(r).error());
    if (*r != 0) {
      made.undo();
      return r;
    }
  }

  WrittenFiles files;
  if (!project::fileExists(*configDir)) files.createdDirectory(*configDir);
  if (auto m = base::make_dirs(*configDir, 0700); !m) return failed(std::move(m).error());

  auto env = project::initEnv(name, rootDomain, postgres, s3);
  if (!env) return failed(std::move(env).error());
  if (auto w = files.write(*envFile, *env, 0600); !w) return failed(std::move(w).error());
  auto override = project::initComposeQV(name, rootDomain, *envFile, compose->services, routes);
  if (auto w = files.write(*overrideFile, override, 0644); !w) {
    return failed(std::move(w).error());
  }
  auto declaration = project::initQVYAML(name, rootDomain, postgres, s3, routes);
  if (auto w = files.write(root + "/qv.yml", declaration, 0644); !w) {
    return failed(std::move(w).error());
  }
  if (auto w = project::addQuorvaneGitignore(root + "/.gitignore"); !w) {
    return failed(std::move(w).error());
  }
  files.keep();

  inv.term.out << "Configured Quorvane project " << base::quote(name) << " at https://"
               << base::shown(name) << ".qv." << rootDomain << "\n"
               << "Run 'qv project up' to start it.\n";
  inv.term.out.flush();
  return 0;
}

}  // namespace qv::cli
