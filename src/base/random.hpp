#pragma once

#include "base/error.hpp"

#include <cstddef>
#include <string>

namespace qv::base {

// Cryptographically secure random bytes.
Result<std::string> random_bytes(size_t n);
// Random text of n characters over the 62 ASCII letters and digits, without modulo bias.
Result<std::string> random_alnum(size_t n);

}  // namespace qv::base
