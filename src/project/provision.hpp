#pragma once

#include "base/env.hpp"
#include "base/error.hpp"
#include "state/state.hpp"

#include <functional>
#include <ostream>
#include <stop_token>
#include <string>

// A database or a bucket of the shared stack made for one name and recorded in state.json, and
// its removal: the work of db create, bucket create, db rm and bucket rm. Project init
// provisions through here too.
namespace qv::project {

using base::Result;

// A database record and whether it was there before this call.
struct ProvisionedDatabase {
  state::Database record;
  bool existed = false;
};

// The database `name` and its login role of the same name with a fresh password, recorded in
// state.json. The state lock stays held through the server work, so concurrent creations wait
// for each other and a second creation of the same name finds the first one's record, which is
// returned as it is. Errors: "reading state: <cause>", the server's, "database <quoted> already
// exists in Postgres but is not tracked by qv — refusing to clobber. If this database is safe to
// overwrite, remove it manually first", "generating password: <cause>", "updating state: <cause>".
Result<ProvisionedDatabase> provisionDatabase(const base::Getenv& env, std::stop_token stop,
                                              const std::string& name);

// A bucket record and whether it was there before this call.
struct ProvisionedBucket {
  state::Bucket record;
  bool existed = false;
};

// The bucket `name`, its user of the same name with a fresh secret key and the policy that gives
// the user the bucket, recorded in state.json; held under the state lock like
// provisionDatabase. A step that fails part-way may leave the bucket or the user behind. Errors:
// "reading state: <cause>", the servers', "bucket <quoted> already exists in MinIO but is not
// tracked by qv — refusing to clobber. If this bucket is safe to overwrite, remove it manually
// first", "generating secret key: <cause>", "updating state: <cause>".
Result<ProvisionedBucket> provisionBucket(const base::Getenv& env, std::stop_token stop,
                                          const std::string& name);

// Asked with a warning before anything is deleted: true to go on, false to stop with nothing
// done. Without one nothing is asked.
using ConfirmRemoval = std::function<Result<bool>(const std::string& warning)>;

// What a removal did: `removed` when the resource was deleted from its server, `aborted` when the
// confirmation said no, and a notice for the user (empty when there is nothing to add).
struct Removal {
  bool removed = false;
  bool aborted = false;
  std::string notice;
};

// Drops the database `name` and its role after `confirm` ("This will permanently delete database
// <quoted> and user <quoted>."), then deletes its record. A database the server does not have only
// loses its record, with the notice "database <quoted> does not exist — nothing to do". Errors: the
// server's, the confirmation's, "removing from state: <cause>".
Result<Removal> removeDatabase(const base::Getenv& env, std::stop_token stop,
                               const std::string& name, const ConfirmRemoval& confirm);

// Removes the bucket `name` (its objects too with `force`, else a bucket holding objects is
// refused) after `confirm`, then its user and policy and its record. A user or policy that cannot
// be removed is reported on `err` and named in the notice. A bucket MinIO does not have only
// loses its record. Errors: the servers', "reading state: <cause>", "bucket <quoted> contains N
// object(s); use --force to delete them", the confirmation's, "updating state: <cause>".
Result<Removal> removeBucket(const base::Getenv& env, std::stop_token stop, const std::string& name,
                             bool force, const ConfirmRemoval& confirm, std::ostream& err);

}  // namespace qv::project
