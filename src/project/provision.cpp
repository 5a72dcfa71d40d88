#include "project/provision.hpp"

#include "base/env.hpp"
#include "base/quote.hpp"
#include "base/random.hpp"
#include "base/time.hpp"
#include "minio/admin.hpp"
#include "minio/s3.hpp"
#include "postgres/admin.hpp"
#include "project/home.hpp"

namespace qv::project {

Result<ProvisionedDatabase> provisionDatabase(std::stop_token stop, const std::string& name) {
  auto manager = homeStateManager();
  if (!manager) return base::fail(std::move(manager).error());
  auto locked = manager->Read(stop);
  if (!locked) return base::wrap("reading state", std::move(locked).error());

  if (auto it = locked->state.databases.find(name); it != locked->state.databases.end()) {
    return ProvisionedDatabase{it->second, true};
  }

  auto conn = postgres::ConnectAdmin(stop, base::processEnvironment());
  if (!conn) return base::fail(std::move(conn).error());
  auto exists = postgres::DatabaseExists(stop, *conn, name);
  if (!exists) return base::fail(std::move(exists).error());
  if (*exists) {
    return base::fail("database " + base::quote(name) +
                      " already exists in Postgres but is not tracked by qv — refusing to "
                      "clobber. If this database is safe to overwrite, remove it manually first");
  }

  auto password = base::generatePassword(24);
  if (!password) return base::wrap("generating password", std::move(password).error());
  if (auto r = postgres::CreateDatabase(stop, *conn, name, *password); !r) {
    return base::fail(std::move(r).error());
  }

  state::Database rec{name, name, *password, base::Time::now()};
  locked->state.databases[name] = rec;
  if (auto r = manager->Write(locked->state); !r) {
    return base::wrap("updating state", std::move(r).error());
  }
  return ProvisionedDatabase{rec, false};
}

Result<ProvisionedBucket> provisionBucket(std::stop_token stop, const std::string& name) {
  auto manager = homeStateManager();
  if (!manager) return base::fail(std::move(manager).error());
  // Held across all MinIO work: a concurrent create of the same name waits and then finds
  // this one's record.
  auto locked = manager->Read(stop);
  if (!locked) return base::wrap("reading state", std::move(locked).error());

  if (auto it = locked->state.buckets.find(name); it != locked->state.buckets.end()) {
    return ProvisionedBucket{it->second, true};
  }

  auto s3 = minio::NewS3Client();
  if (!s3) return base::fail(std::move(s3).error());
  auto exists = minio::BucketExists(stop, *s3, name);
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

  if (auto r = minio::CreateBucket(stop, *s3, name); !r) return base::fail(std::move(r).error());
  if (auto r = minio::CreateUser(stop, *admin, name, *secret); !r) {
    return base::fail(std::move(r).error());
  }
  if (auto r = minio::CreateBucketPolicy(stop, *admin, name, name, name); !r) {
    return base::fail(std::move(r).error());
  }

  state::Bucket rec{name, name, *secret, base::Time::now()};
  locked->state.buckets[name] = rec;
  if (auto r = manager->Write(locked->state); !r) {
    return base::wrap("updating state", std::move(r).error());
  }
  return ProvisionedBucket{rec, false};
}

}  // namespace qv::project
