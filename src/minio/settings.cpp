#include "minio/settings.hpp"

#include <cstdlib>

namespace qv::minio {
namespace {

std::string envOr(const char* name, const char* def) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string(def);
}

}  // namespace

Settings settingsFromEnvironment() {
  return {envOr("QV_MINIO_ADDR", "localhost:9000"), envOr("MINIO_ROOT_USER", "gaqksm"),
          envOr("MINIO_ROOT_PASSWORD", "kettlebink")};
}

}  // namespace qv::minio
