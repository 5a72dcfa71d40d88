#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

// Text helpers of the sink: JSON and HTML escaping, UTF-8 repair, and the two date formats
// its APIs speak.
namespace tallix {

using Clock = std::chrono::system_clock;
using Time = Clock::time_point;

// The bytes with every invalid UTF-8 sequence replaced by U+FFFD.
std::string validUtf8(std::string_view s);
// Number of code points of valid UTF-8 (invalid bytes count one each).
size_t codePoints(std::string_view s);

// A quoted JSON string; control characters, quotes, backslashes, <, > and & escaped, invalid
// UTF-8 replaced.
std::string jsonString(std::string_view s);
// Text safe for HTML element content and quoted attribute values.
std::string htmlEscape(std::string_view s);

// The REST API's RFC 2822 form in GMT: "Mon, 06 Jan 2025 10:00:00 +0000".
std::string twilioDate(Time t);
// ISO 8601 in UTC with milliseconds: "2025-01-06T10:00:00.123Z".
std::string isoTime(Time t);
// Reads "YYYY-MM-DD" (midnight UTC) or "YYYY-MM-DDTHH:MM:SS[.frac](Z|±HH:MM)".
// dateOnly is set when the text had no time of day.
std::optional<Time> parseIsoTime(std::string_view text, bool* dateOnly = nullptr);

}  // namespace tallix
