#pragma once

#include "base/env.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "minio/settings.hpp"
#include "postgres/connection.hpp"
#include "state/state.hpp"

#include <map>
#include <stop_token>
#include <string>
#include <vector>

// Drift between state.json and the servers it describes: databases and roles in PostgreSQL,
// buckets and users in the object store, recorded but missing there, or present there but not
// recorded. The listing commands (db ls, bucket ls with --check) and the health report use the
// same comparison.
namespace qv::inventory {

using base::Result;

enum class Kind { database, role, bucket, user };
enum class Problem {
  missing,     // recorded in state.json, absent from the server
  unrecorded,  // on the server, in no record
};

struct Drift {
  Kind kind;
  std::string name;  // the server object's name
  Problem problem;
  std::string record;  // the key of the record it belongs to; empty when unrecorded

  bool operator==(const Drift&) const = default;
};

// "database", "role", "bucket", "user"; "missing", "unrecorded".
const char* kindName(Kind kind);
const char* problemName(Problem problem);
// One line for a person: "database shop is missing", "role x is not recorded".
std::string describe(const Drift& d);
// {"kind": ..., "name": ..., "problem": ...}, the form the listing commands print.
base::Json driftJSON(const Drift& d);

// What PostgreSQL holds that qv may have made: databases that are no template and not owned by
// a superuser (the administrator's own databases are), and roles that are no superuser and not
// one of the server's built-in pg_* roles.
struct PostgresObjects {
  std::vector<std::string> databases;
  std::vector<std::string> roles;
};
// Every bucket of the object store, and every user it stores (the root user is none).
struct StoreObjects {
  std::vector<std::string> buckets;
  std::vector<std::string> users;
};

// The comparisons themselves, on what was read. Missing entries come in record order (database
// before role, bucket before user), then the unrecorded ones sorted by kind and name.
std::vector<Drift> compareDatabases(const std::map<std::string, state::Database>& records,
                                    const PostgresObjects& server);
std::vector<Drift> compareBuckets(const std::map<std::string, state::Bucket>& records,
                                  const StoreObjects& server);

// Reading the servers. Errors: "listing databases: <cause>", "listing roles: <cause>"; the object
// store's "listing buckets: <cause>", "listing users: <cause>".
Result<PostgresObjects> listPostgresObjects(std::stop_token stop, postgres::Connection& conn);
Result<StoreObjects> listStoreObjects(std::stop_token stop, const minio::Settings& settings);

// The whole check for one server: connect with the stack's administrator settings from `env`
// (as every admin connection does), list, compare with the state's records. The servers are
// independent, so a caller may run the two at once. Errors are the connection's or the
// listing's, unwrapped; a caller adds "checking databases" or "checking buckets".
Result<std::vector<Drift>> DatabaseDrift(std::stop_token stop, const state::State& st,
                                         const base::Getenv& env);
Result<std::vector<Drift>> BucketDrift(std::stop_token stop, const state::State& st,
                                       const base::Getenv& env);

}  // namespace qv::inventory
