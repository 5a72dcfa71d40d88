/*
 * Compares the records in the state with what PostgreSQL and the object store actually hold, and
 * turns each difference into a Drift. DatabaseDrift and BucketDrift read the administrator
 * settings from the environment and list the server's objects through listPostgresObjects or
 * listStoreObjects. They then hand those lists and the state's records to compareDatabases or
 * compareBuckets. Each comparison first walks the records, reporting names the server lacks, then
 * reports server names that no record mentions. The first failure along the way ends the check and
 * is returned as it came.
 */
#include "inventory/drift.hpp"

#include "base/quote.hpp"
#include "minio/admin.hpp"
#include "minio/s3.hpp"
#include "postgres/admin.hpp"

#include <algorithm>
#include <set>

namespace qv::inventory {
namespace {

std::set<std::string> asSet(const std::vector<std::string>& names) {
  return {names.begin(), names.end()};
}

// The unrecorded objects of one kind: on the server, in no record.
void addUnrecorded(std::vector<Drift>& out, Kind kind, const std::vector<std::string>& server,
                   const std::set<std::string>& recorded) {
  // Copying into a set sorts the server's names and drops duplicates, so unrecorded entries come
  // out in name order whatever order the server listed them in.
  std::set<std::string> sorted(server.begin(), server.end());
  for (const auto& name : sorted) {
    // No record owns an unrecorded object, so its record key stays empty.
    if (!recorded.count(name)) out.push_back({kind, name, Problem::unrecorded, ""});
  }
}

}  // namespace

const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::database:
      return "database";
    case Kind::role:
      return "role";
    case Kind::bucket:
      return "bucket";
    case Kind::user:
      return "user";
  }
  // Reached only for a value outside the enum's four cases; callers then get an empty kind name.
  return "";
}

const char* problemName(Problem problem) {
  // Any value other than missing is named "unrecorded".
  return problem == Problem::missing ? "missing" : "unrecorded";
}

std::string describe(const Drift& d) {
  std::string what = std::string(kindName(d.kind)) + " " + base::shown(d.name);
  if (d.problem == Problem::missing) return what + " is missing";
  return what + " is not recorded";
}

// The record key is left out, so two missing entries from different records with the same name
// print alike.
base::Json driftJSON(const Drift& d) {
  base::Json j = base::Json::object();
  j["kind"] = kindName(d.kind);
  j["name"] = d.name;
  j["problem"] = problemName(d.problem);
  return j;
}

std::vector<Drift> compareDatabases(const std::map<std::string, state::Database>& records,
                                    const PostgresObjects& server) {
  std::vector<Drift> out;
  const auto databases = asSet(server.databases);
  const auto roles = asSet(server.roles);
  std::set<std::string> recordedDatabases, recordedRoles;
  // The map yields records in key order, and within one record the database is checked before the
  // role. Example: record a with database shop and user u, against server databases {shop, old}
  // and no roles, gives role u missing (record a), then database old unrecorded.
  for (const auto& [key, rec] : records) {
    recordedDatabases.insert(rec.name);
    recordedRoles.insert(rec.user);
    if (!databases.count(rec.name))
      out.push_back({Kind::database, rec.name, Problem::missing, key});
    // Two records sharing one missing user each add their own role entry, with their own keys.
    if (!roles.count(rec.user)) out.push_back({Kind::role, rec.user, Problem::missing, key});
  }
  addUnrecorded(out, Kind::database, server.databases, recordedDatabases);
  addUnrecorded(out, Kind::role, server.roles, recordedRoles);
  return out;
}

std::vector<Drift> compareBuckets(const std::map<std::string, state::Bucket>& records,
                                  const StoreObjects& server) {
  std::vector<Drift> out;
  const auto buckets = asSet(server.buckets);
  const auto users = asSet(server.users);
  std::set<std::string> recordedBuckets, recordedUsers;
  for (const auto& [key, rec] : records) {
    recordedBuckets.insert(rec.name);
    // A bucket record's user is matched by its access key, so the store's user list must hold
    // access keys.
    recordedUsers.insert(rec.access_key);
    if (!buckets.count(rec.name)) out.push_back({Kind::bucket, rec.name, Problem::missing, key});
    if (!users.count(rec.access_key)) {
      out.push_back({Kind::user, rec.access_key, Problem::missing, key});
    }
  }
  addUnrecorded(out, Kind::bucket, server.buckets, recordedBuckets);
  addUnrecorded(out, Kind::user, server.users, recordedUsers);
  return out;
}

Result<PostgresObjects> listPostgresObjects(std::stop_token stop, postgres::Connection& conn) {
  PostgresObjects out;
  // The administrator's databases (qv, postgres, those of a migrated older runtime) belong to a
  // superuser; every database qv provisions belongs to its own login role.
  auto dbs = conn.query(
      "SELECT d.datname FROM pg_database d JOIN pg_roles r ON r.oid = d.datdba "
      "WHERE NOT d.datistemplate AND NOT r.rolsuper ORDER BY 1",
      {}, stop);
  if (!dbs) return base::wrap("listing databases", std::move(dbs).error());
  // Column 0 is the name; ORDER BY 1 already returns the names sorted.
  for (const auto& row : dbs->values) out.databases.push_back(row.at(0));
  // Runs only when the database listing succeeded, so a failure reports just the first query.
  auto roles = conn.query(
      "SELECT rolname FROM pg_roles WHERE NOT rolsuper AND rolname !~ '^pg_' ORDER BY 1", {}, stop);
  if (!roles) return base::wrap("listing roles", std::move(roles).error());
  for (const auto& row : roles->values) out.roles.push_back(row.at(0));
  return out;
}

Result<StoreObjects> listStoreObjects(std::stop_token stop, const minio::Settings& settings) {
  // Both clients are built before any request, so a bad setting fails before the store is
  // contacted.
  auto s3 = minio::NewS3Client(settings);
  if (!s3) return base::fail(std::move(s3).error());
  auto admin = minio::NewAdminClient(settings);
  if (!admin) return base::fail(std::move(admin).error());
  StoreObjects out;
  auto buckets = minio::ListBuckets(stop, *s3);
  if (!buckets) return base::fail(std::move(buckets).error());
  out.buckets = std::move(*buckets);
  auto users = minio::ListUsers(stop, *admin);
  if (!users) return base::fail(std::move(users).error());
  out.users = std::move(*users);
  return out;
}

Result<std::vector<Drift>> DatabaseDrift(std::stop_token stop, const state::State& st,
                                         const base::Getenv& env) {
  // The connection lives only for this call and serves both queries.
  auto conn = postgres::ConnectAdmin(stop, env);
  if (!conn) return base::fail(std::move(conn).error());
  auto server = listPostgresObjects(stop, *conn);
  if (!server) return base::fail(std::move(server).error());
  return compareDatabases(st.databases, *server);
}

Result<std::vector<Drift>> BucketDrift(std::stop_token stop, const state::State& st,
                                       const base::Getenv& env) {
  // Missing or invalid store settings fail here, before any client exists.
  auto settings = minio::settingsFromEnvironment(env);
  if (!settings) return base::fail(std::move(settings).error());
  auto server = listStoreObjects(stop, *settings);
  if (!server) return base::fail(std::move(server).error());
  return compareBuckets(st.buckets, *server);
}

}  // namespace qv::inventory
