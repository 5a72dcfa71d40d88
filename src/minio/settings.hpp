#pragma once

#include "base/env.hpp"

#include <string>

namespace qv::minio {

// Where MinIO is and who signs: QV_MINIO_ADDR (host:port, default "localhost:9000"),
// MINIO_ROOT_USER (default "gaqksm") and MINIO_ROOT_PASSWORD (default "kettlebink"),
// the same settings the stack file hands to the store service.
struct Settings {
  std::string address;
  std::string access_key;
  std::string secret_key;
};

// The settings from the environment that `env` reads; an empty variable counts as unset.
Settings settingsFromEnvironment(const base::Getenv& env);

}  // namespace qv::minio
