#include "project/init.hpp"

#include "base/env.hpp"
#include "base/files.hpp"
#include "base/quote.hpp"
#include "minio/admin.hpp"
#include "minio/bucket_name.hpp"
#include "minio/s3.hpp"
#include "paths/paths.hpp"
#include "postgres/admin.hpp"
#include "project/generate.hpp"
#include "project/home.hpp"
#include "project/resolve.hpp"

#include <unistd.h>

namespace qv::project {
namespace {

// What init provisioned itself, undone when a later step fails: a database and role or a
// bucket, user and policy that did not exist before, and their records. Nothing else is
// touched: a resource that was already recorded stays. The undo runs to the end whatever an
// interrupt says, and reports on `err` what it removed or could not remove.
class Provisioned {
 public:
  Provisioned(const base::Getenv& env, std::ostream& err, std::string name)
      : env_(env), err_(err), name_(std::move(name)) {}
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
      err_ << "Removed " << what << " again.\n";
    } else {
      err_ << "Note: could not remove " << what << ": " << r.error().message() << "\n";
    }
    err_.flush();
  }

  Result<> forget(bool database) {
    auto manager = homeStateManager(env_);
    if (!manager) return base::fail(std::move(manager).error());
    auto locked = manager->Read();
    if (!locked) return base::fail(std::move(locked).error());
    if (database) {
      locked->state.databases.erase(name_);
    } else {
      locked->state.buckets.erase(name_);
    }
    return locked->write(locked->state);
  }

  void undoDatabase() {
    Result<> r = [&]() -> Result<> {
      auto conn = postgres::ConnectAdmin({}, env_);
      if (!conn) return base::fail(std::move(conn).error());
      if (auto d = postgres::DropDatabase({}, *conn, name_); !d) return d;
      return forget(true);
    }();
    note("database " + base::quote(name_) + " and its user", r);
  }

  void undoBucket() {
    Result<> r = [&]() -> Result<> {
      auto s3 = minio::NewS3Client(env_);
      if (!s3) return base::fail(std::move(s3).error());
      auto exists = minio::BucketExists({}, *s3, name_);
      if (!exists) return base::fail(std::move(exists).error());
      if (*exists) {
        if (auto d = minio::RemoveBucket({}, *s3, name_); !d) return d;
      }
      // The user goes before the policy: MinIO refuses to remove a policy still attached. A
      // step that failed before making them leaves nothing to remove.
      if (auto admin = minio::NewAdminClient(env_)) {
        (void)minio::RemoveUser({}, *admin, name_);
        (void)minio::RemovePolicy({}, *admin, name_);
      }
      return forget(false);
    }();
    note("bucket " + base::quote(name_), r);
  }

  const base::Getenv& env_;
  std::ostream& err_;
  std::string name_;
  bool database_ = false;
  bool bucket_ = false;
};

// Which resources init will create itself.
struct Plan {
  bool createDatabase = false;
  bool createBucket = false;
};

// Before anything is made: a database or bucket that init would create must not exist
// unrecorded in its server (it would be refused there after other things were made), and the
// servers must answer.
Result<Plan> checkResources(const base::Getenv& env, std::stop_token stop, const std::string& name,
                            bool postgres, bool s3) {
  Plan plan;
  if (!postgres && !s3) return plan;
  auto manager = homeStateManager(env);
  if (!manager) return base::wrap("reading state", std::move(manager).error());
  auto locked = manager->Read(stop);
  if (!locked) return base::wrap("reading state", std::move(locked).error());
  plan.createDatabase = postgres && !locked->state.databases.count(name);
  plan.createBucket = s3 && !locked->state.buckets.count(name);
  locked->release();

  if (plan.createDatabase) {
    auto conn = postgres::ConnectAdmin(stop, env);
    if (!conn) return base::fail(std::move(conn).error());
    auto exists = postgres::DatabaseExists(stop, *conn, name);
    if (!exists) return base::fail(std::move(exists).error());
    auto role =
        conn->query("SELECT EXISTS(SELECT 1 FROM pg_roles WHERE rolname = $1)", {name}, stop);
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
    auto s3client = minio::NewS3Client(env);
    if (!s3client) return base::fail(std::move(s3client).error());
    auto exists = minio::BucketExists(stop, *s3client, name);
    if (!exists) return base::fail(std::move(exists).error());
    if (*exists) {
      return base::fail("bucket " + base::quote(name) +
                        " already exists in MinIO but is not tracked by qv — refusing to "
                        "clobber. If this bucket is safe to overwrite, remove it manually first");
    }
    if (auto admin = minio::NewAdminClient(env); !admin)
      return base::fail(std::move(admin).error());
  }
  return plan;
}

// Files written so far, removed again when a later step fails. `.gitignore` only gains lines
// and is left as it is.
class WrittenFiles {
 public:
  WrittenFiles() = default;
  WrittenFiles(const WrittenFiles&) = delete;
  WrittenFiles& operator=(const WrittenFiles&) = delete;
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

Result<initCompose> readInitCheckout(const std::string& root) {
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
  return readCheckoutCompose(root);
}

Result<config::Config> initProject(const base::Getenv& env, std::stop_token stop,
                                   const InitRequest& request, const initCompose& compose,
                                   InitReport& report) {
  const std::string& name = request.name;
  auto cfg = homeConfig(env);
  if (!cfg) return base::fail(std::move(cfg).error());
  const std::string rootDomain = cfg->RootDomain;

  auto configDir = paths::Project(env, name);
  if (!configDir) return base::fail(std::move(configDir).error());
  auto envFile = paths::ProjectEnv(env, name);
  if (!envFile) return base::fail(std::move(envFile).error());
  auto overrideFile = paths::ProjectCompose(env, name);
  if (!overrideFile) return base::fail(std::move(overrideFile).error());
  if (fileExists(*envFile) || fileExists(*overrideFile)) {
    return base::fail("quorvane config already exists for project " + base::quote(name) + " in " +
                      *configDir);
  }

  auto plan = checkResources(env, stop, name, request.postgres, request.s3);
  if (!plan) return base::fail(std::move(plan).error());

  // Everything is checked: from here on, a failure removes what was made before it.
  Provisioned made(env, report.err, name);
  auto failed = [&](base::Error e) -> Result<config::Config> {
    made.undo();
    return base::fail(std::move(e));
  };
  if (request.postgres) {
    auto db = provisionDatabase(env, stop, name);
    if (!db) return failed(std::move(db).error());
    if (plan->createDatabase) made.madeDatabase();
    if (report.database) report.database(*db);
  }
  if (request.s3) {
    // A bucket step that fails part-way may leave the bucket or its user behind.
    if (plan->createBucket) made.madeBucket();
    auto bucket = provisionBucket(env, stop, name);
    if (!bucket) return failed(std::move(bucket).error());
    if (report.bucket) report.bucket(*bucket, *cfg);
  }

  WrittenFiles files;
  if (!fileExists(*configDir)) files.createdDirectory(*configDir);
  if (auto m = base::make_dirs(*configDir, 0700); !m) return failed(std::move(m).error());

  auto envText = initEnv(env, name, rootDomain, request.postgres, request.s3);
  if (!envText) return failed(std::move(envText).error());
  if (auto w = files.write(*envFile, *envText, 0600); !w) return failed(std::move(w).error());
  auto override = initComposeQV(name, rootDomain, *envFile, compose.services, request.routes);
  if (auto w = files.write(*overrideFile, override, 0644); !w) {
    return failed(std::move(w).error());
  }
  auto declaration = initQVYAML(name, rootDomain, request.postgres, request.s3, request.routes);
  if (auto w = files.write(request.root + "/qv.yml", declaration, 0644); !w) {
    return failed(std::move(w).error());
  }
  if (auto w = addQuorvaneGitignore(request.root + "/.gitignore"); !w) {
    return failed(std::move(w).error());
  }
  files.keep();
  return cfg;
}

}  // namespace qv::project
