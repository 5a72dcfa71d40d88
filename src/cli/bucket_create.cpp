#include "base/json.hpp"
#include "base/quote.hpp"
#include "base/random.hpp"
#include "base/time.hpp"
#include "cli/common.hpp"
#include "cli/handlers.hpp"
#include "minio/admin.hpp"
#include "minio/s3.hpp"
#include "postgres/admin.hpp"

namespace qv::cli {
namespace {

// What projects are given: the in-network address of MinIO and its only region.
constexpr const char* kStoreEndpoint = "http://store:9000";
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

void printBucketCreate(Invocation& inv, const bucketCreateOutput& o) {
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

Result<int> runBucketCreate(Invocation& inv) {
  return createBucket(inv, inv.args.empty() ? "" : inv.args[0]);
}

Result<int> createBucket(Invocation& inv, const std::string& name) {
  if (name.empty()) return base::fail("bucket name cannot be empty");

  auto cfg = loadQuorvaneConfig();
  if (!cfg) return base::fail(std::move(cfg).error());

  auto stateManager = quorvaneStateManager();
  if (!stateManager) return base::fail(std::move(stateManager).error());
  const state::Manager& manager = *stateManager;

  // Held across all MinIO work: a concurrent create of the same name waits and then finds
  // this one's record.
  auto locked = manager.Read(inv.stop);
  if (!locked) return base::wrap("reading state", std::move(locked).error());

  if (auto it = locked->state.buckets.find(name); it != locked->state.buckets.end()) {
    printBucketCreate(inv, outputFor(*cfg, it->second, true));
    return 0;
  }

  auto s3 = minio::NewS3Client();
  if (!s3) return base::fail(std::move(s3).error());
  auto exists = minio::BucketExists(inv.stop, *s3, name);
  if (!exists) return base::fail(std::move(exists).error());
  if (*exists) {
    return base::fail("bucket " + base::quote(name) +
                      " already exists in MinIO but is not tracked by qv — refusing to clobber. "
                      "If this bucket is safe to overwrite, remove it manually first");
  }

  auto admin = minio::NewAdminClient();
  if (!admin) return base::fail(std::move(admin).error());
  auto secret = base::generatePassword(40);
  if (!secret) return base::wrap("generating secret key", std::move(secret).error());

  if (auto r = minio::CreateBucket(inv.stop, *s3, name); !r)
    return base::fail(std::move(r).error());
  if (auto r = minio::CreateUser(inv.stop, *admin, name, *secret); !r)
    return base::fail(std::move(r).error());
  if (auto r = minio::CreateBucketPolicy(inv.stop, *admin, name, name, name); !r)
    return base::fail(std::move(r).error());

  state::Bucket rec{name, name, *secret, base::Time::now()};
  locked->state.buckets[name] = rec;
  if (auto r = manager.Write(locked->state); !r)
    return base::wrap("updating state", std::move(r).error());

  printBucketCreate(inv, outputFor(*cfg, rec, false));
  return 0;
}

}  // namespace qv::cli
