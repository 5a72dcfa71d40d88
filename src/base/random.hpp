#pragma once

#include "base/error.hpp"

#include <cstddef>
#include <string>

namespace qv::base {

// Cryptographically secure random bytes.
Result<std::string> random_bytes(size_t n);
// A password: random text of `length` characters over the 62 ASCII letters and digits, from a
// secure source and without modulo bias ("reading random bytes: ..." when the source fails).
Result<std::string> generatePassword(size_t length);

}  // namespace qv::base
