#include "minio/settings.hpp"

namespace qv::minio {

Settings settingsFromEnvironment(const base::Getenv& env) {
  return {base::envOr(env, "QV_MINIO_ADDR", "localhost:9000"),
          base::envOr(env, "MINIO_ROOT_USER", "gaqksm"),
          base::envOr(env, "MINIO_ROOT_PASSWORD", "kettlebink")};
}

}  // namespace qv::minio
