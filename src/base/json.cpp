/*
 * Writes nlohmann ordered_json values by hand so that strings and keys are escaped as Go's
 * encoding/json escapes them. Numbers, booleans and null fall back to the library's dump.
 * write_value recurses over objects and arrays in insertion order and hands every key and string
 * to write_string. The file also turns library parse exceptions into a value-or-message pair, and
 * builds the type errors for qv's JSON files.
 */
#include "base/json.hpp"

#include "base/quote.hpp"
#include "base/utf8.hpp"

namespace qv::base {
namespace {

// Walks the bytes: ASCII goes through the switch, while a byte at 0x80 or above starts a UTF-8
// sequence that is copied whole or replaced.
void write_string(std::string& out, const std::string& s) {
  static const char* kHex = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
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
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Anything that is not valid UTF-8 becomes \ufffd for its first byte.
    uint32_t cp = 0;
    size_t len = decode_utf8(s, i, cp);
    bool ok = len > 0;
    if (!ok) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 are valid UTF-8 but are still escaped.
    if (cp == 0x2028)
      out += "\\u2028";
    else if (cp == 0x2029)
      out += "\\u2029";
    else
      out.append(s, i, len);
    i += len;
  }
  out += '"';
}

// Writes indent spaces per level: indent 2 at depth 1 gives two spaces, and at depth 2 gives four.
void newline(std::string& out, int indent, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(indent * depth), ' ');
}

// With indent < 0, no newline is written and a colon has no space after it; empty containers print
// as {} or [] in either mode.
void write_value(std::string& out, const Json& v, int indent, int depth) {
  switch (v.type()) {
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) newline(out, indent, depth + 1);
        write_string(out, it.key());
        out += indent >= 0 ? ": " : ":";
        write_value(out, it.value(), indent, depth + 1);
      }
      if (indent >= 0) newline(out, indent, depth);
      out += '}';
      return;
    }
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& el : v) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) newline(out, indent, depth + 1);
        write_value(out, el, indent, depth + 1);
      }
      if (indent >= 0) newline(out, indent, depth);
      out += ']';
      return;
    }
    case Json::value_t::string:
      write_string(out, v.get_ref<const std::string&>());
      return;
    default:
      // Numbers, booleans and null use the library's own dump.
      out += v.dump();
  }
}

}  // namespace

std::string encode_json(const Json& value, int indent) {
  std::string out;
  write_value(out, value, indent, 0);
  return out;
}

ParsedJson parse_json(std::string_view text) {
  ParsedJson r;
  try {
    // Exceptions are caught here, so callers check error instead.
    r.value = Json::parse(text);
  } catch (const Json::exception& e) {
    std::string msg = e.what();
    auto pos = msg.find("] ");
    // Removes everything through the first "] ", the library's bracketed prefix; a message without
    // one is kept whole.
    if (pos != std::string::npos) msg = msg.substr(pos + 2);
    // Guards against a message left empty after the prefix is removed.
    r.error = msg.empty() ? "invalid JSON" : msg;
  }
  return r;
}

Error json_type_error(std::string_view file, std::string_view field, const Json& found,
                      std::string_view expected) {
  std::string kind;
  switch (found.type()) {
    case Json::value_t::object:
      kind = "an object";
      break;
    case Json::value_t::array:
      kind = "a list";
      break;
    case Json::value_t::string:
      kind = "a string";
      break;
    case Json::value_t::boolean:
      kind = "a boolean";
      break;
    case Json::value_t::null:
      kind = "null";
      break;
    // Every type left (the numeric kinds and any other) is reported as a number.
    default:
      kind = "a number";
  }
  // An empty field names the whole document rather than a key.
  std::string where = field.empty() ? "the document" : quote(field);
  return Error(std::string(file) + ": " + where + " is " + kind + ", expected " +
               std::string(expected));
}

}  // namespace qv::base
