/*
 * Creates and removes per-name Postgres databases and MinIO buckets and keeps their records in the
 * home state. Each function gets a state manager from homeStateManager; Read returns a locked view
 * whose write persists the changed state. Provisioning returns an existing record as reused,
 * refuses a name the server has but the state lacks, and writes the record only after the server
 * work succeeds. Removal asks an optional confirm callback before deleting. When the server side
 * is already gone, it removes the state record and returns a notice.
 */
#include "project/provision.hpp"

#include "base/env.hpp"
#include "base/quote.hpp"
#include "base/random.hpp"
#include "base/time.hpp"
#include "minio/admin.hpp"
#include "minio/s3.hpp"
#include "postgres/admin.hpp"
#include "project/home.hpp"

#include <fmt/ranges.h>

#include <vector>

namespace qv::project {

Result<ProvisionedDatabase> provisionDatabase(const base::Getenv& env, std::stop_token stop,
                                              const std::string& name) {
  auto manager = homeStateManager(env);
  if (!manager) return base::fail(std::move(manager).error());
  // locked lives until the function returns, so the record lookup, the creation and the state
  // write all happen under one read of the state.
  auto locked = manager->Read(stop);
  if (!locked) return base::wrap("reading state", std::move(locked).error());

  if (auto it = locked->state.databases.find(name); it != locked->state.databases.end()) {
    // A recorded name returns its stored record with the second field true; Postgres is not
    // contacted and no new password is made.
    return ProvisionedDatabase{it->second, true};
  }

  auto conn = postgres::ConnectAdmin(stop, env);
  if (!conn) return base::fail(std::move(conn).error());
  // Reached only for names absent from the state: a database that exists but is untracked fails
  // instead of being taken over.
  auto exists = postgres::DatabaseExists(stop, *conn, name);
  if (!exists) return base::fail(std::move(exists).error());
  if (*exists) {
    return base::fail("database " + base::quote(name) +
                      " already exists in Postgres but is not tracked by qv — refusing to "
                      "clobber. If this database is safe to overwrite, remove it manually first");
  }

  // The password is generated before CreateDatabase so the same value goes to Postgres and into
  // the record.
  auto password = base::generatePassword(24);
  if (!password) return base::wrap("generating password", std::move(password).error());
  if (auto r = postgres::CreateDatabase(stop, *conn, name, *password); !r) {
    return base::fail(std::move(r).error());
  }

  state::Database rec{name, name, *password, base::Time::now()};
  locked->state.databases[name] = rec;
  if (auto r = locked->write(locked->state); !r) {
    return base::wrap("updating state", std::move(r).error());
  }
  return ProvisionedDatabase{rec, false};
}

Result<ProvisionedBucket> provisionBucket(const base::Getenv& env, std::stop_token stop,
                                          const std::string& name) {
  auto manager = homeStateManager(env);
  if (!manager) return base::fail(std::move(manager).error());
  // Held across all MinIO work: a concurrent create of the same name waits and then finds
  // this one's record.
  auto locked = manager->Read(stop);
  if (!locked) return base::wrap("reading state", std::move(locked).error());

  if (auto it = locked->state.buckets.find(name); it != locked->state.buckets.end()) {
    return ProvisionedBucket{it->second, true};
  }

  // The S3 client checks and creates the bucket; the admin client made below handles the user and
  // the policy.
  auto s3 = minio::NewS3Client(env);
  if (!s3) return base::fail(std::move(s3).error());
  auto exists = minio::BucketExists(stop, *s3, name);
  if (!exists) return base::fail(std::move(exists).error());
  if (*exists) {
    return base::fail("bucket " + base::quote(name) +
                      " already exists in MinIO but is not tracked by qv — refusing to clobber. "
                      "If this bucket is safe to overwrite, remove it manually first");
  }

  // The admin client and the secret are prepared before any MinIO change, so a failure in either
  // leaves MinIO untouched.
  auto admin = minio::NewAdminClient(env);
  if (!admin) return base::fail(std::move(admin).error());
  auto secret = base::generatePassword(40);
  if (!secret) return base::wrap("generating secret key", std::move(secret).error());

  // Bucket, then user, then policy: each failure returns at once, and steps already done stay
  // done.
  if (auto r = minio::CreateBucket(stop, *s3, name); !r) return base::fail(std::move(r).error());
  if (auto r = minio::CreateUser(stop, *admin, name, *secret); !r) {
    return base::fail(std::move(r).error());
  }
  if (auto r = minio::CreateBucketPolicy(stop, *admin, name, name, name); !r) {
    return base::fail(std::move(r).error());
  }

  state::Bucket rec{name, name, *secret, base::Time::now()};
  locked->state.buckets[name] = rec;
  if (auto r = locked->write(locked->state); !r) {
    return base::wrap("updating state", std::move(r).error());
  }
  return ProvisionedBucket{rec, false};
}

namespace {

// Deletes the record of the name under the state lock; a missing record leaves the file as is.
Result<> forgetDatabase(const state::Manager& manager, const std::string& name,
                        std::stop_token stop) {
  auto locked = manager.Read(std::move(stop));
  if (!locked) return base::fail(std::move(locked).error());
  // erase returns 0 when there was no record, and then the state is not rewritten.
  if (locked->state.databases.erase(name) == 0) return {};
  return locked->write(locked->state);
}

}  // namespace

Result<Removal> removeDatabase(const base::Getenv& env, std::stop_token stop,
                               const std::string& name, const ConfirmRemoval& confirm) {
  auto manager = homeStateManager(env);
  if (!manager) return base::fail(std::move(manager).error());

  // The state is locked only inside forgetDatabase, for its own read and write, not while Postgres
  // is queried.
  auto conn = postgres::ConnectAdmin(stop, env);
  if (!conn) return base::fail(std::move(conn).error());
  auto exists = postgres::DatabaseExists(stop, *conn, name);
  if (!exists) return base::fail(std::move(exists).error());

  // Missing in Postgres: any leftover record is dropped and a notice returned, with no
  // confirmation asked.
  if (!*exists) {
    if (auto r = forgetDatabase(*manager, name, stop); !r) {
      return base::wrap("removing from state", std::move(r).error());
    }
    return Removal{false, false,
                   "database " + base::quote(name) + " does not exist — nothing to do"};
  }

  // An empty confirm skips the prompt; a false answer returns with the second flag set and nothing
  // deleted, and a failed prompt is returned as an error.
  if (confirm) {
    auto go = confirm("This will permanently delete database " + base::quote(name) + " and user " +
                      base::quote(name) + ".");
    if (!go) return base::fail(std::move(go).error());
    if (!*go) return Removal{false, true, ""};
  }

  if (auto r = postgres::DropDatabase(stop, *conn, name); !r) {
    return base::fail(std::move(r).error());
  }
  // The record is removed only after the drop succeeds.
  if (auto r = forgetDatabase(*manager, name, stop); !r) {
    return base::wrap("removing from state", std::move(r).error());
  }
  return Removal{true, false, ""};
}

Result<Removal> removeBucket(const base::Getenv& env, std::stop_token stop, const std::string& name,
                             bool force, const ConfirmRemoval& confirm, std::ostream& err) {
  auto manager = homeStateManager(env);
  if (!manager) return base::fail(std::move(manager).error());

  auto s3 = minio::NewS3Client(env);
  if (!s3) return base::fail(std::move(s3).error());
  auto inMinIO = minio::BucketExists(stop, *s3, name);
  if (!inMinIO) return base::fail(std::move(inMinIO).error());

  // Existence in MinIO is checked before the state is read; the state read here is held through
  // all later deletions.
  auto locked = manager->Read(stop);
  if (!locked) return base::wrap("reading state", std::move(locked).error());
  const bool recorded = locked->state.buckets.count(name) > 0;

  // Neither place gives a no-op notice, state only drops the record, and anything present in
  // MinIO, recorded or not, is deleted below.
  if (!*inMinIO && !recorded) {
    return Removal{false, false, "bucket " + base::quote(name) + " does not exist — nothing to do"};
  }
  if (!*inMinIO) {
    locked->state.buckets.erase(name);
    if (auto r = locked->write(locked->state); !r) {
      return base::wrap("updating state", std::move(r).error());
    }
    return Removal{false, false,
                   "bucket " + base::quote(name) +
                       " was in state but not found in MinIO — removed from state"};
  }

  auto count = minio::CountObjects(stop, *s3, name);
  if (!count) return base::fail(std::move(count).error());
  // For example, 3 objects without force fail with "contains 3 object(s)"; with force, they are
  // deleted before the bucket.
  if (*count > 0 && !force) {
    return base::fail("bucket " + base::quote(name) + " contains " + std::to_string(*count) +
                      " object(s); use --force to delete them");
  }
  if (confirm) {
    std::string warning = "This will permanently delete bucket '" + name + "' and all its objects";
    // The object count appears in the prompt only when it is above zero.
    warning += *count > 0 ? " (" + std::to_string(*count) + " objects)." : ".";
    auto go = confirm(warning);
    if (!go) return base::fail(std::move(go).error());
    if (!*go) return Removal{false, true, ""};
  }

  if (*count > 0) {
    if (auto r = minio::DeleteAllObjects(stop, *s3, name); !r) {
      return base::fail(std::move(r).error());
    }
  }
  if (auto r = minio::RemoveBucket(stop, *s3, name); !r) return base::fail(std::move(r).error());

  auto admin = minio::NewAdminClient(env);
  if (!admin) return base::fail(std::move(admin).error());
  // The user goes before the policy: MinIO refuses to remove a policy still attached.
  std::vector<std::string> parts;
  // User and policy failures are only written to err and collected in parts; the bucket is already
  // removed, so the call still succeeds.
  if (auto r = minio::RemoveUser(stop, *admin, name); !r) {
    err << "Note: could not remove user " << base::quote(name) << ": " << r.error().message()
        << "\n";
    parts.push_back("user " + base::quote(name) + " not removed");
  }
  if (auto r = minio::RemovePolicy(stop, *admin, name); !r) {
    err << "Note: could not remove policy " << base::quote(name) << ": " << r.error().message()
        << "\n";
    parts.push_back("policy " + base::quote(name) + " not removed");
  }
  // Flushed so the notes reach err before the result is returned.
  err.flush();

  // Only a recorded bucket causes a state write.
  if (recorded) {
    locked->state.buckets.erase(name);
    if (auto r = locked->write(locked->state); !r) {
      return base::wrap("updating state", std::move(r).error());
    }
  }

  std::string notice;
  // For a recorded bucket the notice is just the failed parts joined by ", ", empty when both
  // succeeded; an untracked bucket gets a sentence saying so, followed by any parts after "; ".
  if (recorded) {
    notice = fmt::to_string(fmt::join(parts, ", "));
  } else {
    notice =
        "bucket " + base::quote(name) + " was in MinIO but not tracked by qv — removed from MinIO";
    if (!parts.empty()) notice += "; " + fmt::to_string(fmt::join(parts, ", "));
  }
  return Removal{true, false, notice};
}

}  // namespace qv::project
