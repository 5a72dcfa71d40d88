/*
 * Builds the MinIO settings: the address comes from the environment or its default, and the root
 * user and password come through config::stackSetting, failing on the first one that cannot be
 * read.
 */
#include "minio/settings.hpp"

#include "config/secrets.hpp"

namespace qv::minio {

base::Result<Settings> settingsFromEnvironment(const base::Getenv& env) {
  auto user = config::stackSetting(env, "MINIO_ROOT_USER", "gaqksm");
  if (!user) return base::fail(std::move(user).error());
  auto password = config::stackSetting(env, "MINIO_ROOT_PASSWORD", "kettlebink");
  if (!password) return base::fail(std::move(password).error());
  return Settings{base::envOr(env, "QV_MINIO_ADDR", "localhost:9000"), std::move(*user),
                  std::move(*password)};
}

}  // namespace qv::minio
