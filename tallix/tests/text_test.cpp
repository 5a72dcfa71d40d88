/*
 * Tests the text helpers in text.hpp: the GMT message-date and ISO formatters, the ISO parser
 * behind the filters, and JSON escaping, HTML escaping and UTF-8 repair. Each test runs a table of
 * inputs through one helper and compares the exact text.
 */
#include "text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallix {
namespace {

// Whole seconds plus milliseconds, so a test can check that one formatter drops the sub-second
// part while the other keeps it.
Time at(time_t secs, int millis = 0) {
  return Clock::from_time_t(secs) + std::chrono::milliseconds(millis);
}

TEST(Dates, TwilioFormatIsRfc2822InGmt) {
  struct Case {
    time_t secs;
    std::string want;
  };
  const std::vector<Case> cases = {
      {1736157600, "Mon, 06 Jan 2025 10:00:00 +0000"},
      {0, "Thu, 01 Jan 1970 00:00:00 +0000"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 +0000"},
      {1767225599, "Wed, 31 Dec 2025 23:59:59 +0000"},
  };
  // Every case carries 999 ms, so getting the whole-second text back shows twilioDate truncates;
  // rounding would move each case one second on.
  for (const auto& c : cases) EXPECT_EQ(twilioDate(at(c.secs, 999)), c.want) << c.secs;
  // 7 ms checks that isoTime zero-pads the fraction to three digits.
  EXPECT_EQ(isoTime(at(1736157600, 7)), "2025-01-06T10:00:00.007Z");
}

TEST(Dates, ParsesDatesAndTimesOfTheFilters) {
  struct Case {
    std::string text;
    bool ok;
    time_t secs;
    bool dateOnly;
  };
  // Both offsets are subtracted to the same instant as the Z form, and a space may replace T; a
  // missing zone, missing seconds, unpadded fields and the message-date format are all refused.
  const std::vector<Case> cases = {
      {"2025-01-06", true, 1736121600, true},
      {"2025-01-06T10:00:00Z", true, 1736157600, false},
      {"2025-01-06T10:00:00.5Z", true, 1736157600, false},
      {"2025-01-06T12:30:00+02:30", true, 1736157600, false},
      {"2025-01-06T08:00:00-02:00", true, 1736157600, false},
      {"2025-01-06 10:00:00Z", true, 1736157600, false},
      {"2025-02-29", false, 0, false},
      {"2025-13-01", false, 0, false},
      {"2025-01-06T10:00:00", false, 0, false},  // no zone
      {"2025-01-06T25:00:00Z", false, 0, false},
      {"2025-01-06T10:00Z", false, 0, false},
      {"2025-1-6", false, 0, false},
      {"Mon, 06 Jan 2025 10:00:00 +0000", false, 0, false},
      {"", false, 0, false},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of the expected flag, so a parser that never writes it fails the
    // comparison below.
    bool dateOnly = !c.dateOnly;
    auto t = parseIsoTime(c.text, &dateOnly);
    ASSERT_EQ(t.has_value(), c.ok) << c.text;
    // secs and dateOnly of failing cases are never read.
    if (!c.ok) continue;
    EXPECT_EQ(Clock::to_time_t(*t), c.secs) << c.text;
    EXPECT_EQ(dateOnly, c.dateOnly) << c.text;
  }
  // The flag pointer is optional here; ".25" becomes 250 ms and formats back as ".250".
  auto frac = parseIsoTime("2025-01-06T10:00:00.25Z");
  ASSERT_TRUE(frac);
  EXPECT_EQ(isoTime(*frac), "2025-01-06T10:00:00.250Z");
}

TEST(Escaping, JsonAndHtmlLeaveNoMarkupAndNoBrokenText) {
  EXPECT_EQ(jsonString("a\"b\\c\n\t\x01<>&\xC3\xA9"),
            "\"a\\\"b\\\\c\\n\\t\\u0001\\u003c\\u003e\\u0026\xC3\xA9\"");
  EXPECT_EQ(htmlEscape("<script>alert('x')</script> & \"q\""),
            "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &quot;q&quot;");
  // Invalid UTF-8 (a lone continuation byte, a cut sequence, an overlong '<', a surrogate)
  // becomes U+FFFD instead of passing through.
  EXPECT_EQ(validUtf8("a\x80"
                      "b\xE2\x82"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\xEF\xBF\xBD");
  // htmlEscape repairs UTF-8 before escaping, so the overlong form gives two U+FFFD and never
  // decodes to '<'.
  EXPECT_EQ(htmlEscape("\xC0\xBC"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  // One U+FFFD per byte of the surrogate, three here, just as the cut two-byte sequence above gave
  // two.
  EXPECT_EQ(validUtf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(validUtf8("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
  // Counts code points, not bytes: 1 + 2 + 4 bytes give 3.
  EXPECT_EQ(codePoints("a\xC3\xA9\xF0\x9F\x98\x80"), 3u);
}

}  // namespace
}  // namespace tallix
