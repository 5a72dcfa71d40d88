#pragma once

#include "base/error.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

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

// A value of the wrong type in one of qv's own JSON files, said in the user's terms:
// `config.json: "root_domain" is a number, expected a string`. `field` is the path of keys
// ("databases.shop.password"), quoted in the message; empty stands for the whole document.
Error json_type_error(std::string_view file, std::string_view field, const Json& found,
                      std::string_view expected);

}  // namespace qv::base
