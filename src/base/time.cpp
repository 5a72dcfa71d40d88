/*
 * Converts between UTC instants and RFC 3339 text. Formatting splits the seconds into whole days
 * and a remainder, turns the days into a date with civil_from_days, and the nano form appends a
 * trimmed fraction. Parsing checks each fixed-width field, reads an optional fraction and a zone,
 * then turns the date into days with days_from_civil and applies the offset. An unset Time stands
 * for the zero time of year one in both directions.
 */
#include "base/time.hpp"

#include <fmt/format.h>

#include <chrono>

namespace qv::base {
namespace {

// Days from 1970-01-01 to a civil date (Howard Hinnant's algorithm; valid for year 1).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so February's leap day falls at the end of a year; January and
  // February belong to the year before.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of days_from_civil: days since 1970-01-01, possibly negative, become year, month and
// day.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  // Floor division into 400-year eras of 146097 days, so negative day counts round down rather
  // than toward zero.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

constexpr std::int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

std::string format_base(const Time& t) {
  std::int64_t secs = t.set ? t.unix_seconds : kZeroUnix;
  // Floors toward negative infinity so the remainder stays within 0..86399: secs = -1 gives days =
  // -1 and rem = 86399, which is 1969-12-31T23:59:59.
  std::int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  std::int64_t rem = secs - days * 86400;
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", y, m, d, rem / 3600,
                     (rem / 60) % 60, rem % 60);
}

}  // namespace

Time Time::now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  Time t;
  t.set = true;
  t.unix_seconds = ns / 1000000000;
  t.nanos = static_cast<std::int32_t>(ns % 1000000000);
  return t;
}

std::string format_rfc3339_nano(const Time& t) {
  std::string out = format_base(t);
  // An unset Time never shows a fraction; nanos 120000000 pads to "120000000" and is trimmed to
  // ".12".
  if (t.set && t.nanos != 0) {
    std::string frac = fmt::format("{:09d}", t.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

std::string format_rfc3339(const Time& t) {
  return format_base(t) + "Z";
}

Result<Time> parse_rfc3339(std::string_view s) {
  auto bad = [&] { return fail("parsing time \"" + std::string(s) + "\" as RFC 3339: invalid"); };
  auto num = [&](size_t pos, size_t len, int& out) {
    if (pos + len > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se;
  // Needs the 19 fixed characters plus at least one zone character, and each numeric field must be
  // exactly its width in digits.
  if (s.size() < 20 || !num(0, 4, y) || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' ||
      !num(8, 2, d) || (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' ||
      !num(14, 2, mi) || s[16] != ':' || !num(17, 2, se)) {
    return bad();
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return bad();
  size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are consumed but ignored, so the fraction is truncated to
      // nanoseconds.
      if (digits < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return bad();
    // Scales up to nanoseconds: ".5" gives nanos 5 after the loop, then 500000000.
    for (int k = digits; k < 9; ++k) nanos *= 10;
  }
  std::int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!num(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !num(pos + 4, 2, om)) {
      return bad();
    }
    // Subtracted below to reach UTC: "+01:30" is 5400 seconds, so 01:30 at that offset becomes
    // 00:00Z.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  // Anything left after the zone rejects the whole string.
  if (pos != s.size()) return bad();
  Time t;
  t.unix_seconds = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
                   h * 3600 + mi * 60 + se - offset;
  t.nanos = static_cast<std::int32_t>(nanos);
  // The zero instant comes back unset, so it equals Time{} and is_zero holds.
  t.set = !(t.unix_seconds == kZeroUnix && t.nanos == 0);
  return t;
}

}  // namespace qv::base
