/*
 * Checks RFC 3339 formatting at several fraction lengths, that parsing gives back the same text,
 * that an offset is converted to UTC, and that malformed strings are rejected.
 */
#include "base/time.hpp"

#include <gtest/gtest.h>

namespace qv::base {
namespace {

// Builds a set Time; Time{} would be the zero time of year one instead.
Time at(std::int64_t secs, std::int32_t nanos) {
  return Time{true, secs, nanos};
}

TEST(Time, FormatsStateAndOutputForms) {
  const std::int64_t t = 1767225599;  // 2025-12-31T23:59:59Z
  struct Case {
    std::int32_t nanos;
    std::string nano_form;
  };
  const Case cases[] = {
      {0, "2025-12-31T23:59:59Z"},
      {1, "2025-12-31T23:59:59.000000001Z"},
      {100, "2025-12-31T23:59:59.0000001Z"},
      {120000000, "2025-12-31T23:59:59.12Z"},
      {123456789, "2025-12-31T23:59:59.123456789Z"},
      {999999999, "2025-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339_nano(at(t, c.nanos)), c.nano_form);
    // The whole-second form drops any fraction, so every case prints the same text.
    EXPECT_EQ(format_rfc3339(at(t, c.nanos)), "2025-12-31T23:59:59Z");
  }
  EXPECT_EQ(format_rfc3339_nano(Time{}), "0001-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339_nano(at(0, 0)), "1970-01-01T00:00:00Z");
  // A leap day exercises the date conversion across February.
  EXPECT_EQ(format_rfc3339_nano(at(951782400, 0)), "2000-02-29T00:00:00Z");
}

TEST(Time, ParsesBackToTheSameInstant) {
  for (std::string s : {"2025-12-31T23:59:59.123456789Z", "2025-12-31T23:59:59Z",
                        "1999-01-01T00:00:00.5Z", "0001-01-01T00:00:00Z"}) {
    auto t = parse_rfc3339(s);
    ASSERT_TRUE(t) << s;
    EXPECT_EQ(format_rfc3339_nano(*t), s);
  }
  // Parsing the zero time yields an unset Time.
  EXPECT_TRUE(parse_rfc3339("0001-01-01T00:00:00Z")->is_zero());
  auto offset = parse_rfc3339("2026-01-01T01:30:00+01:30");
  ASSERT_TRUE(offset);
  EXPECT_EQ(format_rfc3339_nano(*offset), "2026-01-01T00:00:00Z");
  // Each breaks one rule: empty, date only, no zone, month 13, a dot without digits, text after
  // the zone.
  for (std::string bad : {"", "2026-01-01", "2026-01-01T00:00:00", "2026-13-01T00:00:00Z",
                          "2026-01-01T00:00:00.Z", "2026-01-01T00:00:00Zjunk"}) {
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
  }
}

}  // namespace
}  // namespace qv::base
