/*
 * Escapes text for display: quote walks the input one UTF-8 sequence at a time, keeping printable
 * characters as their original bytes and escaping the rest, and shown returns the input itself
 * when quote added nothing but the quotes and backslash escapes.
 */
#include "base/quote.hpp"

#include "base/utf8.hpp"

#include <cstdint>
#include <iterator>

namespace qv::base {
namespace {

// Ranges of code points above ASCII that are not printable: separators other than
// U+0020, controls, format characters, private use, surrogates and noncharacters. Unassigned
// code points are treated as printable.
struct Range {
  uint32_t lo, hi;
};
constexpr Range kNonPrint[] = {
    {0x80, 0xa0},       {0xad, 0xad},       {0x600, 0x605},     {0x61c, 0x61c},
    {0x6dd, 0x6dd},     {0x70f, 0x70f},     {0x890, 0x891},     {0x8e2, 0x8e2},
    {0x1680, 0x1680},   {0x180e, 0x180e},   {0x2000, 0x200f},   {0x2028, 0x202f},
    {0x205f, 0x2064},   {0x2066, 0x206f},   {0x3000, 0x3000},   {0xd800, 0xf8ff},
    {0xfdd0, 0xfdef},   {0xfeff, 0xfeff},   {0xfff9, 0xfffb},   {0xfffe, 0xffff},
    {0x110bd, 0x110bd}, {0x110cd, 0x110cd}, {0x13430, 0x1343f}, {0x1bca0, 0x1bca3},
    {0x1d173, 0x1d17a}, {0xe0001, 0xe0001}, {0xe0020, 0xe007f}, {0xf0000, 0x10ffff},
};

bool printable(uint32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7f;
  // The last two code points of every plane, e.g. 0x2fffe and 0x2ffff, since only the low 16 bits
  // are compared.
  if ((cp & 0xfffe) == 0xfffe) return false;
  for (const auto& r : kNonPrint) {
    if (cp >= r.lo && cp <= r.hi) return false;
  }
  return true;
}

void hex(std::string& out, uint32_t v, int digits) {
  static const char* kHex = "0123456789abcdef";
  // Fixed width, most significant digit first: hex(out, 0x7, 2) appends "07".
  for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (4 * i)) & 0xf];
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp = 0;
    size_t len = decode_utf8(s, i, cp);
    bool ok = len > 0;
    // A zero length is taken as a byte that starts no valid sequence; only that byte is escaped
    // and decoding resumes at the next, so a cut-off sequence gives one \xNN per byte.
    if (!ok) {
      out += "\\x";
      hex(out, c, 2);
      ++i;
      continue;
    }
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (printable(cp)) {
      out.append(s.substr(i, len));
    } else {
      switch (cp) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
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
        case '\v':
          out += "\\v";
          break;
        default:
          if (cp < 0x20 || cp == 0x7f) {
            out += "\\x";
            hex(out, cp, 2);
          } else if (cp < 0x10000) {
            out += "\\u";
            hex(out, cp, 4);
          } else {
            out += "\\U";
            hex(out, cp, 8);
          }
      }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string shown(std::string_view s) {
  std::string q = quote(s);
  // Printable text quotes to itself between the quotes, escaping only '"' and '\\'.
  size_t plain = 2;
  // The size quote gives when its only escapes are for '"' and '\\'; every other escape is longer
  // than the bytes it replaces, so equal sizes mean nothing else was escaped, e.g. "a\nb" gives 5
  // here against 6.
  for (char c : s) plain += (c == '"' || c == '\\') ? 2 : 1;
  return q.size() == plain ? std::string(s) : q;
}

}  // namespace qv::base
