#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace qv::base {

// A UTC instant that can also hold the zero time of year 1 (which std::chrono cannot).
struct Time {
  bool set = false;  // false: the zero time 0001-01-01T00:00:00Z
  std::int64_t unix_seconds = 0;
  std::int32_t nanos = 0;

  static Time now();
  bool is_zero() const { return !set; }
  bool operator==(const Time&) const = default;
};

// RFC 3339 with up to nine fractional digits, trailing zeros dropped, "Z" zone.
std::string format_rfc3339_nano(const Time& t);
// RFC 3339 with whole seconds, UTC.
std::string format_rfc3339(const Time& t);
// Accepts "Z" or ±hh:mm and 0-9 fractional digits; the result is UTC.
Result<Time> parse_rfc3339(std::string_view text);

}  // namespace qv::base
