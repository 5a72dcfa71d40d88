#pragma once

#include "base/env.hpp"

#include <chrono>
#include <ctime>
#include <stop_token>
#include <string>
#include <vector>

// qv doctor: the checks that tell whether qv and its stack work on this machine, and for each
// failure the command or change that fixes it.
namespace qv::doctor {

enum class Outcome { pass, fail, skip };

// One check's line: what it found and, when it failed, the fix.
struct Check {
  std::string name;
  Outcome outcome = Outcome::skip;
  std::string found;
  std::string fix;  // empty unless the check failed
};

struct Options {
  base::Getenv env;  // the caller's environment; must be set
  // The whole run ends by then: a check still waiting for a peer is stopped and fails with
  // "no answer within <n>s".
  std::chrono::milliseconds budget{30000};
  std::stop_token stop;
  std::time_t now = 0;  // for the certificates' expiry; 0: the clock's
};

// The checks, in a fixed order, run side by side where they do not depend on each other.
std::vector<Check> Run(const Options& options);

// The ports the stack publishes on QV_BIND_ADDRESS (compose.yml): the proxy, PostgreSQL, Valkey
// and MinIO.
inline constexpr int kStackPorts[] = {80, 443, 5432, 6379, 9000};

// The names of the checks, in the order Run reports them.
const std::vector<std::string>& checkNames();

}  // namespace qv::doctor
