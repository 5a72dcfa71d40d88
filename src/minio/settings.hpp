#pragma once

#include "base/env.hpp"
#include "base/error.hpp"

#include <string>

namespace qv::minio {

// Where MinIO is and who signs: QV_MINIO_ADDR (host:port, default "localhost:9000"),
// MINIO_ROOT_USER and MINIO_ROOT_PASSWORD, the same settings the stack file hands to the store
// service: the environment's, else the home's generated ones, else "gaqksm" and "kettlebink".
struct Settings {
  std::string address;
  std::string access_key;
  std::string secret_key;
};

// The settings from the environment that `env` reads (an empty variable counts as unset) and
// the secrets file of the home it names; fails when that file cannot be read.
base::Result<Settings> settingsFromEnvironment(const base::Getenv& env);

}  // namespace qv::minio
