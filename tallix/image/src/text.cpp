/*
 * Provides text utilities: UTF-8 repair, escaping for JSON and HTML, and conversion between time
 * points and the two date formats. sequenceLength is the single decoder behind both validUtf8 and
 * codePoints. Both escapers run validUtf8 first, so what they emit is valid UTF-8. All formatting
 * and parsing is in UTC, through gmtime_r and timegm.
 */
#include "text.hpp"

#include <time.h>

#include <cstdint>
#include <cstdio>

namespace tallix {

namespace {

// Length of the valid UTF-8 sequence at the start of s, or 0 when it is not one.
size_t sequenceLength(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  // ASCII is a one-byte sequence.
  if (c < 0x80) return 1;
  size_t n;
  uint32_t cp;
  // Lead bytes 110xxxxx, 1110xxxx and 11110xxx give lengths 2, 3 and 4. Stray continuation bytes
  // and bytes from 0xF8 up fall to the else branch and are invalid.
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of s is invalid. validUtf8 then replaces only its lead byte and
  // resumes at the next byte.
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // For example, the bytes C0 80 decode to 0, which is below kMin[2] = 0x80, so this overlong form
  // is refused.
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

std::string validUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    size_t n = sequenceLength(s);
    // Only the first byte of a bad sequence is replaced, and the rest are retried as new starts.
    // So E2 82 followed by 'A' becomes two U+FFFD and then 'A'.
    if (n == 0) {
      out += kReplacement;
      n = 1;
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out;
}

size_t codePoints(std::string_view s) {
  size_t count = 0;
  while (!s.empty()) {
    size_t n = sequenceLength(s);
    // An invalid byte counts as one, matching the single U+FFFD that validUtf8 would put in its
    // place.
    s.remove_prefix(n == 0 ? 1 : n);
    ++count;
  }
  return count;
}

std::string jsonString(std::string_view raw) {
  std::string s = validUtf8(raw);
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  // Bytes from 0x80 up pass through raw. validUtf8 made them valid UTF-8, which JSON strings allow
  // unescaped.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // <, > and & too, so that JSON pasted into a page cannot close a script element.
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string htmlEscape(std::string_view raw) {
  std::string s = validUtf8(raw);
  std::string out;
  out.reserve(s.size());
  // Working byte by byte is enough here: every escaped character is ASCII and cannot occur inside
  // a multi-byte UTF-8 sequence.
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string twilioDate(Time t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t secs = Clock::to_time_t(t);
  struct tm tm {};
  // The day and month names come from the fixed English tables above, not from the locale.
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d +0000", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

std::string isoTime(Time t) {
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // Division is floored toward negative infinity so that millis stays within 0 to 999. For ms =
  // -1, secs = (-1 - 999) / 1000 = -1 and millis = -1 + 1000 = 999.
  time_t secs = static_cast<time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  int millis = static_cast<int>(ms - static_cast<int64_t>(secs) * 1000);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  return buf;
}

namespace {

// Reads exactly n decimal digits starting at pos. It returns false if they run past the end or any
// is not a digit, and then leaves *out untouched.
bool digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

std::optional<Time> parseIsoTime(std::string_view s, bool* dateOnly) {
  int year, month, day, hour = 0, minute = 0, second = 0;
  // Short-circuit order matters: the size check comes before s[4] and s[7] are read, so neither
  // index goes past the end.
  if (!digits(s, 0, 4, &year) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, &month) ||
      s[7] != '-' || !digits(s, 8, 2, &day)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  std::chrono::nanoseconds frac{0};
  int offsetSeconds = 0;
  bool onlyDate = s.size() == 10;
  if (!onlyDate) {
    // s.size() > 10 holds here, and the s.size() < 19 test comes before s[16] is read, so every
    // indexed byte exists.
    if ((s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, &hour) ||
        s.size() < 19 || s[13] != ':' || !digits(s, 14, 2, &minute) || s[16] != ':' ||
        !digits(s, 17, 2, &second)) {
      return std::nullopt;
    }
    // second may be 60, which admits a leap second.
    if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
    size_t i = 19;
    if (i < s.size() && s[i] == '.') {
      ++i;
      // Fraction digits are weighted from 10^8 ns downward, and digits past the ninth are read but
      // ignored. ".5" gives 500000000 ns.
      int64_t scale = 100000000, ns = 0;
      size_t start = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (scale > 0) ns += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
      }
      // A dot must be followed by at least one digit.
      if (i == start) return std::nullopt;
      frac = std::chrono::nanoseconds(ns);
    }
    std::string_view zone = s.substr(i);
    if (zone == "Z" || zone == "z") {
      offsetSeconds = 0;
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
      int oh, om;
      if (!digits(zone, 1, 2, &oh) || !digits(zone, 4, 2, &om)) return std::nullopt;
      // "-05:30" gives -(5 * 60 + 30) * 60 = -19800. Subtracting that from the local seconds below
      // yields UTC.
      offsetSeconds = (oh * 60 + om) * 60 * (zone[0] == '-' ? -1 : 1);
    } else {
      return std::nullopt;
    }
  }
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  time_t secs = timegm(&tm);
  // timegm normalises 31 February into March; such a date is refused.
  struct tm check {};
  gmtime_r(&secs, &check);
  if (check.tm_mday != day) return std::nullopt;
  if (dateOnly) *dateOnly = onlyDate;
  // The fields were read as local time at that offset, so the offset is removed after timegm
  // turned them into seconds.
  return Clock::from_time_t(secs - offsetSeconds) +
         std::chrono::duration_cast<Clock::duration>(frac);
}

}  // namespace tallix
