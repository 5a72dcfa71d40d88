/*
 * Turns what db create and bucket create provisioned into either one JSON record or a few lines of
 * text on standard output. Each public printer builds a private output struct from the state
 * record and passes it to a shared printer, which prints JSON when --json is given and text
 * otherwise. A record that was already tracked is marked as existing. Its creation time is left
 * empty, so toJSON leaves out created_at and adds "exists": true.
 */
#include "cli/provisioned.hpp"

#include "base/json.hpp"
#include "base/quote.hpp"
#include "base/time.hpp"
#include "cli/common.hpp"

namespace qv::cli {
namespace {

// The record printed by `qv db create --json`.
struct dbCreateOutput {
  std::string name;
  std::string user;
  std::string password;
  std::string connection_string;
  std::string created_at;  // left out when empty
  bool exists = false;     // left out when false

  // Optional fields are left out rather than written as empty or false. A fresh record carries
  // created_at and no exists; a tracked one carries exists and no created_at.
  base::Json toJSON() const {
    base::Json j = base::Json::object();
    j["name"] = name;
    j["user"] = user;
    j["password"] = password;
    j["connection_string"] = connection_string;
    if (!created_at.empty()) j["created_at"] = created_at;
    if (exists) j["exists"] = true;
    return j;
  }
};

// The URL for tools on the host; containers use the in-network URL of the project env file.
std::string connectionString(const std::string& user, const std::string& password,
                             const std::string& database) {
  return "postgres://" + user + ":" + password + "@localhost:5432/" + database + "?sslmode=disable";
}

void printDBOutput(Invocation& inv, const dbCreateOutput& o) {
  if (inv.json()) {
    printJSON(inv, o.toJSON());
    return;
  }
  // Both text forms end with the connection string; only the sentence before it says whether
  // anything was created.
  if (o.exists) {
    inv.term.out << "Database " << base::quote(o.name) << " already exists (tracked by qv).\n";
  } else {
    inv.term.out << "Created database " << base::quote(o.name) << " and user "
                 << base::quote(o.user) << ".\n";
  }
  inv.term.out << o.connection_string << "\n";
  inv.term.out.flush();
}

// What projects are given: the in-network address of MinIO and its only region.
constexpr const char* kStoreEndpoint = "http://store:9000";
// Both constants go into every bucket output, whether the bucket is new or was already recorded.
constexpr const char* kStoreRegion = "us-east-1";

// The record printed by `qv bucket create --json`.
struct bucketCreateOutput {
  std::string name;
  std::string endpoint;
  std::string region;
  std::string access_key_id;
  std::string secret_access_key;
  std::string bucket;
  std::string public_url;
  std::string created_at;  // left out when empty
  bool exists = false;     // left out when false

  base::Json toJSON() const {
    base::Json j = base::Json::object();
    j["name"] = name;
    j["endpoint"] = endpoint;
    j["region"] = region;
    j["access_key_id"] = access_key_id;
    j["secret_access_key"] = secret_access_key;
    j["bucket"] = bucket;
    j["public_url"] = public_url;
    if (!created_at.empty()) j["created_at"] = created_at;
    if (exists) j["exists"] = true;
    return j;
  }
};

// The braces fill bucketCreateOutput in member order, so the record's name fills both name and
// bucket. An existing record gets an empty created_at, which toJSON then leaves out.
bucketCreateOutput outputFor(const config::Config& cfg, const state::Bucket& rec, bool exists) {
  return {rec.name,
          kStoreEndpoint,
          kStoreRegion,
          rec.access_key,
          rec.secret_key,
          rec.name,
          cfg.StorePublicURL(rec.name),
          exists ? "" : base::format_rfc3339(rec.created_at),
          exists};
}

// Chooses JSON or text the same way printDBOutput does. The text form is one sentence followed by
// one KEY=value line per S3 setting.
void printBucketOutput(Invocation& inv, const bucketCreateOutput& o) {
  if (inv.json()) {
    printJSON(inv, o.toJSON());
    return;
  }
  auto& out = inv.term.out;
  if (o.exists) {
    out << "Bucket " << base::quote(o.name) << " already exists (tracked by qv).\n";
  } else {
    out << "Created bucket " << base::quote(o.name) << " and user " << base::quote(o.name) << ".\n";
  }
  out << "S3_ENDPOINT=" << o.endpoint << "\n"
      << "S3_REGION=" << o.region << "\n"
      << "S3_ACCESS_KEY_ID=" << o.access_key_id << "\n"
      << "S3_SECRET_ACCESS_KEY=" << o.secret_access_key << "\n"
      << "S3_BUCKET=" << o.bucket << "\n"
      << "S3_PUBLIC_URL=" << o.public_url << "\n";
  out.flush();
}

}  // namespace

// A recorded database is printed with exists set and no creation time. A new one gets its recorded
// user and its creation time formatted as RFC 3339.
void printDBCreate(Invocation& inv, const project::ProvisionedDatabase& db) {
  const state::Database& rec = db.record;
  if (db.existed) {
    printDBOutput(inv, {rec.name, rec.name, rec.password,
                        connectionString(rec.name, rec.password, rec.name), "", true});
    return;
  }
  printDBOutput(
      inv, {rec.name, rec.user, rec.password, connectionString(rec.user, rec.password, rec.name),
            base::format_rfc3339(rec.created_at), false});
}

void printBucketCreate(Invocation& inv, const config::Config& cfg,
                       const project::ProvisionedBucket& bucket) {
  // outputFor needs cfg only to build the public URL from the bucket's name.
  printBucketOutput(inv, outputFor(cfg, bucket.record, bucket.existed));
}

}  // namespace qv::cli
