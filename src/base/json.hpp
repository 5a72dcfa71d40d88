#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace qv::base {

using Json = nlohmann::ordered_json;

// Encodes a document byte for byte as Go's encoding/json does: HTML-safe escapes for < > &,
// U+2028/U+2029 escaped, invalid UTF-8 as \ufffd. indent < 0 is compact, else the number of
// spaces per level (MarshalIndent with an empty prefix). No trailing newline.
std::string encode_json(const Json& value, int indent);

// Parses JSON without exceptions; on failure returns the parser's message without its
// "[json.exception...] " prefix.
struct ParsedJson {
  Json value;
  std::string error;  // empty on success
};
ParsedJson parse_json(std::string_view text);

}  // namespace qv::base
