#pragma once

#include "base/error.hpp"
#include "minio/settings.hpp"

#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

// The S3 calls the bucket commands make against the stack's MinIO, over plain HTTP with
// path-style addressing, every request signed for us-east-1.
namespace qv::minio {

struct S3Client {
  Settings settings;
  // Page size asked of listings; 0 leaves it to the server (at most 1000).
  int max_keys = 0;
};

// Builds the client from the settings (without them: from the process environment); sends
// nothing. Error: "creating MinIO client: <cause>".
base::Result<S3Client> NewS3Client(const base::Getenv& env);
base::Result<S3Client> NewS3Client(Settings settings);

// Every bucket of the server, in its order. Errors: "listing buckets: <cause>".
base::Result<std::vector<std::string>> ListBuckets(std::stop_token stop, const S3Client& c);
// Errors: "checking bucket existence: <cause>".
base::Result<bool> BucketExists(std::stop_token stop, const S3Client& c, const std::string& bucket);
// In us-east-1, without object locking. Errors: "creating bucket %s: <cause>".
base::Result<> CreateBucket(std::stop_token stop, const S3Client& c, const std::string& bucket);
// The bucket must be empty. Errors: "removing bucket %s: <cause>".
base::Result<> RemoveBucket(std::stop_token stop, const S3Client& c, const std::string& bucket);
// Objects at every depth, over all pages. Errors: "listing objects: <cause>".
base::Result<std::int64_t> CountObjects(std::stop_token stop, const S3Client& c,
                                        const std::string& bucket);
// Lists everything first, then deletes in batches of at most 1000 keys. The first per-key
// failure ends it: "removing object %s: <cause>"; what was deleted before stays deleted.
base::Result<> DeleteAllObjects(std::stop_token stop, const S3Client& c, const std::string& bucket);

// Puts one object; used by tests to fill buckets.
base::Result<> PutObject(const S3Client& c, const std::string& bucket, const std::string& key,
                         const std::string& data);

}  // namespace qv::minio
