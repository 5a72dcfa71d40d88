/*
 * Counts how many SMS segments a message body takes, and finds candidate one-time codes in a body.
 * numSegments first repairs the text with validUtf8, then walks it one code point at a time with
 * next. As it goes it keeps two tallies, GSM septets from gsmSeptets and UTF-16 units. A single
 * character outside the GSM alphabet makes the whole body count in UTF-16 units, and segments
 * turns the chosen tally into a segment count. oneTimeCodes is independent and only scans the
 * bytes for digit runs.
 */
#include "app.hpp"

#include <cstdint>

namespace tallix {

namespace {

// Decodes one code point of valid UTF-8 (see validUtf8) and advances.
uint32_t next(std::string_view& s) {
  auto c = static_cast<unsigned char>(s[0]);
  // The sequence length comes from the lead byte alone. The loop below stops at the end of s, so a
  // truncated tail yields a shorter value rather than reading past the end.
  size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
  uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t i = 1; i < n && i < s.size(); ++i) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  }
  s.remove_prefix(std::min(n, s.size()));
  return cp;
}

// Septets a code point takes in the GSM 03.38 alphabet: 1 (basic), 2 (extension), 0 (none).
int gsmSeptets(uint32_t cp) {
  static constexpr std::u32string_view kBasic =
      U"@£$¥èéùìòÇ\nØø\rÅåΔ_ΦΓΛΩΠΨΣΘΞÆæßÉ !\"#¤%&'()*+,-./0123456789:;<=>?"
      U"¡ABCDEFGHIJKLMNOPQRSTUVWXYZÄÖÑÜ§¿abcdefghijklmnopqrstuvwxyzäöñüà";
  static constexpr std::u32string_view kExtension = U"^{}\\[~]|€\f";
  if (kBasic.find(static_cast<char32_t>(cp)) != std::u32string_view::npos) return 1;
  if (kExtension.find(static_cast<char32_t>(cp)) != std::u32string_view::npos) return 2;
  return 0;
}

// A body within the single-message limit is one segment, an empty one too. Longer bodies split
// into parts of part units, rounded up: 161 septets give (161 + 152) / 153 = 2.
int segments(size_t units, size_t single, size_t part) {
  if (units <= single) return 1;
  return static_cast<int>((units + part - 1) / part);
}

}  // namespace

int numSegments(std::string_view raw) {
  std::string body = validUtf8(raw);
  std::string_view s = body;
  size_t septets = 0, utf16 = 0;
  bool gsm = true;
  while (!s.empty()) {
    uint32_t cp = next(s);
    // A code point above U+FFFF needs a surrogate pair, so it adds two UTF-16 units.
    utf16 += cp > 0xFFFF ? 2 : 1;
    int n = gsmSeptets(cp);
    // Once gsm is false the septet total is no longer used, but the loop still finishes so that
    // utf16 covers the whole body.
    if (n == 0) gsm = false;
    septets += static_cast<size_t>(n);
  }
  return gsm ? segments(septets, 160, 153) : segments(utf16, 70, 67);
}

std::vector<std::string> oneTimeCodes(std::string_view body) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < body.size()) {
    if (body[i] < '0' || body[i] > '9') {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < body.size() && body[j] >= '0' && body[j] <= '9') ++j;
    // A run of 4 to 8 digits is taken whole; a 9-digit run yields nothing, not an 8-digit prefix
    // of it.
    if (j - i >= 4 && j - i <= 8) out.emplace_back(body.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace tallix
