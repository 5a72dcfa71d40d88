#pragma once

#include "cli/tree.hpp"
#include "config/config.hpp"
#include "project/provision.hpp"

// How db create and bucket create print what they provisioned; project init prints the same.
namespace qv::cli {

// The record as JSON with --json, else "Created database <quoted> and user <quoted>." (or "Database
// <quoted> already exists (tracked by qv).") and the connection string for tools on the host.
void printDBCreate(Invocation& inv, const project::ProvisionedDatabase& db);

// The record as JSON with --json, else "Created bucket <quoted> and user <quoted>." (or "Bucket
// <quoted> already exists (tracked by qv).") and the S3_* settings a project is given.
void printBucketCreate(Invocation& inv, const config::Config& cfg,
                       const project::ProvisionedBucket& bucket);

}  // namespace qv::cli
