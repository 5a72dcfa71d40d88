#pragma once

#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/random.hpp"

// What one run of qv takes from outside itself, made once by main and handed down: the code
// below reads no global for it, so tests hand in a map and fakes instead.
namespace qv::base {

struct World {
  // The environment: the home (QV_HOME, XDG_CONFIG_HOME, HOME), the engine endpoint
  // (DOCKER_HOST, DOCKER_CONTEXT, ...), the stack's settings and the PostgreSQL and object store
  // endpoints all come from it (docker::Client::fromEnvironment, postgres::ConnectAdmin,
  // minio::NewS3Client take it).
  Getenv env;
  Clock& clock;
  Random& random;
};

}  // namespace qv::base
