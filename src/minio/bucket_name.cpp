/*
 * Validates bucket names. It rejects whitespace-only names, names outside 3 to 63 bytes,
 * dotted-quad IP forms, dot and hyphen adjacencies, and bad characters. Strict mode allows only
 * lowercase letters, digits, dots and hyphens. The whitespace test decodes UTF-8 itself, so
 * multibyte spaces also count as blank.
 */
#include "minio/bucket_name.hpp"

#include <cstdint>

namespace qv::minio {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns its code point (or 0xFFFD) and its length.
std::pair<std::uint32_t, size_t> decodeAt(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  // The lead byte sets the length: 110xxxxx gives 2, 1110xxxx gives 3 and 11110xxx gives 4. A
  // stray continuation byte, or a sequence running past the end, gives U+FFFD and advances one
  // byte.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return {0xFFFD, 1};
  if (n == 1) return {c, 1};
  // 0x7F >> n keeps the lead byte's payload bits. For example, for C3 A9: 0xC3 & 0x1F = 0x03, then
  // (0x03 << 6) | 0x29 = 0xE9.
  std::uint32_t cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b >> 6) != 2) return {0xFFFD, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, n};
}

// Unicode white space as Go's unicode.IsSpace sees it.
bool isSpace(std::uint32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

bool onlySpace(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [cp, n] = decodeAt(s, i);
    if (!isSpace(cp)) return false;
    i += n;
  }
  return true;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isLowerAlnum(char c) {
  return (c >= 'a' && c <= 'z') || isDigit(c);
}
bool isAlnum(char c) {
  return isLowerAlnum(c) || (c >= 'A' && c <= 'Z');
}

// ^(\d+\.){3}\d+$
bool looksLikeIP(std::string_view s) {
  int dots = 0;
  size_t run = 0;
  for (char c : s) {
    if (isDigit(c)) {
      ++run;
    } else if (c == '.' && run > 0 && dots < 3) {
      ++dots;
      run = 0;
    } else {
      return false;
    }
  }
  return dots == 3 && run > 0;
}

}  // namespace

base::Result<> checkBucketName(std::string_view name, bool strict) {
  // An empty string also counts as only space, so "" and "   " both get this message before the
  // length checks.
  if (onlySpace(name)) return base::fail("Bucket name cannot be empty");
  if (name.size() < 3) return base::fail("Bucket name cannot be shorter than 3 characters");
  if (name.size() > 63) return base::fail("Bucket name cannot be longer than 63 characters");
  if (looksLikeIP(name)) return base::fail("Bucket name cannot be an ip address");
  const auto invalid = [] { return base::fail("Bucket name contains invalid characters"); };
  if (name.find("..") != std::string_view::npos || name.find(".-") != std::string_view::npos ||
      name.find("-.") != std::string_view::npos)
    return invalid();
  // Both ends must be letters or digits, so a name never starts or ends with '.' or '-'. Strict
  // mode also rejects uppercase at the ends.
  const auto edge = strict ? isLowerAlnum : isAlnum;
  if (!edge(name.front()) || !edge(name.back())) return invalid();
  for (char c : name.substr(1, name.size() - 2)) {
    bool ok = strict ? (isLowerAlnum(c) || c == '.' || c == '-')
                     : (isAlnum(c) || c == '.' || c == '-' || c == '_' || c == ':');
    if (!ok) return invalid();
  }
  return {};
}

}  // namespace qv::minio
