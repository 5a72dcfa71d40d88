#pragma once

#include "base/error.hpp"
#include "state/state.hpp"

#include <stop_token>
#include <string>

// A database or a bucket of the shared stack made for one name and recorded in state.json: the
// work of db create and bucket create, which project init provisions through too.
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
// returned as it is. Errors: "reading state: %w", the server's, "database %q already exists in
// Postgres but is not tracked by qv — refusing to clobber. If this database is safe to
// overwrite, remove it manually first", "generating password: %w", "updating state: %w".
Result<ProvisionedDatabase> provisionDatabase(std::stop_token stop, const std::string& name);

// A bucket record and whether it was there before this call.
struct ProvisionedBucket {
  state::Bucket record;
  bool existed = false;
};

// The bucket `name`, its user of the same name with a fresh secret key and the policy that gives
// the user the bucket, recorded in state.json; held under the state lock like
// provisionDatabase. A step that fails part-way may leave the bucket or the user behind. Errors:
// "reading state: %w", the servers', "bucket %q already exists in MinIO but is not tracked by qv
// — refusing to clobber. If this bucket is safe to overwrite, remove it manually first",
// "generating secret key: %w", "updating state: %w".
Result<ProvisionedBucket> provisionBucket(std::stop_token stop, const std::string& name);

}  // namespace qv::project
