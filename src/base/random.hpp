#pragma once

#include "base/error.hpp"

#include <cstddef>
#include <string>

namespace qv::base {

// Cryptographically secure random bytes.
Result<std::string> random_bytes(size_t n);

// A source of random bytes, handed in so that tests can script it.
class Random {
 public:
  virtual ~Random() = default;
  virtual Result<std::string> bytes(size_t n) = 0;
};

// random_bytes as a Random.
class SystemRandom final : public Random {
 public:
  Result<std::string> bytes(size_t n) override { return random_bytes(n); }
};

// A password: random text of `length` characters over the 62 ASCII letters and digits, from a
// secure source and without modulo bias ("reading random bytes: ..." when the source fails).
Result<std::string> generatePassword(size_t length);
// The same, drawing from `random`.
Result<std::string> generatePassword(Random& random, size_t length);

}  // namespace qv::base
