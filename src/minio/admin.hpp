#pragma once

#include "base/error.hpp"
#include "minio/settings.hpp"

#include <stop_token>
#include <string>
#include <vector>

// Users and policies through MinIO's administration API (/minio/admin/v3), signed like S3
// requests, with sensitive bodies encrypted under the root password.
namespace qv::minio {

struct AdminClient {
  Settings settings;
};

struct PolicyStatement {
  std::string Effect;
  std::vector<std::string> Action;
  std::vector<std::string> Resource;
};

struct PolicyDocument {
  std::string Version;
  std::vector<PolicyStatement> Statement;
};

// List the bucket; get, put and delete its objects; nothing else.
PolicyDocument bucketPolicy(const std::string& bucket);
// Compact JSON, fields in declaration order.
std::string encodePolicy(const PolicyDocument& doc);

// Builds the client from the settings (without them: from the process environment); sends
// nothing. Error: "creating MinIO admin client: <cause>".
base::Result<AdminClient> NewAdminClient(const base::Getenv& env);
base::Result<AdminClient> NewAdminClient(Settings settings);

// Creates the user, or replaces its secret, with the status enabled.
// Error: "creating user %s: <cause>".
base::Result<> CreateUser(std::stop_token stop, const AdminClient& c, const std::string& access_key,
                          const std::string& secret_key);
// The access keys of every user the server stores (the root user is none of them), sorted.
// The answer is decrypted with the root password. Error: "listing users: <cause>".
base::Result<std::vector<std::string>> ListUsers(std::stop_token stop, const AdminClient& c);
// Error: "removing user %s: <cause>".
base::Result<> RemoveUser(std::stop_token stop, const AdminClient& c,
                          const std::string& access_key);
// Stores the bucket's policy under the name, then attaches it to the user. Errors:
// "creating policy %s: <cause>", "attaching policy %s to user %s: <cause>"; a stored policy stays
// stored.
base::Result<> CreateBucketPolicy(std::stop_token stop, const AdminClient& c,
                                  const std::string& policy_name, const std::string& bucket,
                                  const std::string& user);
// Error: "removing policy %s: <cause>".
base::Result<> RemovePolicy(std::stop_token stop, const AdminClient& c, const std::string& name);

}  // namespace qv::minio
