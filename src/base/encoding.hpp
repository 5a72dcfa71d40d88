#pragma once

#include <optional>
#include <string>
#include <string_view>

// Byte encodings shared by the modules: hex digests and percent-encoding.
namespace qv::base {

// Each byte as two lower-case hex digits.
std::string hex_encode(std::string_view bytes);

// The SHA-256 of `data` as 64 lower-case hex digits.
std::string sha256_hex(std::string_view data);

// Percent-encoding: the unreserved bytes (A-Z a-z 0-9 - _ . ~) and those in `keep` stay, every
// other byte becomes %XX with upper-case digits. With `space_as_plus` a space becomes "+", as a
// query string writes it.
std::string percent_encode(std::string_view s, std::string_view keep = "",
                           bool space_as_plus = false);

// The reverse: every %XX decoded (either case), and "+" read as a space when `plus_as_space`.
// Nothing when an escape is cut short or holds a non-hex digit.
std::optional<std::string> percent_decode(std::string_view s, bool plus_as_space = false);

}  // namespace qv::base
