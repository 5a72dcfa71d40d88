#pragma once

#include <optional>
#include <string>
#include <string_view>

// PostgreSQL URLs read with the rules of Go's net/url, which the users' other tools follow.
namespace qv::postgres {

struct ParsedURL {
  std::string scheme;  // as written (not folded)
  bool hasAuthority = false;
  std::string user;
  std::optional<std::string> password;
  bool hasUserinfo = false;
  std::string host;  // as written, with port and brackets
  std::string rawPath;
  std::string path;  // decoded
  bool hasQuery = false;
  std::string rawQuery;
  std::optional<std::string> fragment;  // raw, without '#'
};

// Splits a URL into its parts; nothing when it is malformed (bad scheme, escape or port).
std::optional<ParsedURL> parseURL(std::string_view text);

}  // namespace qv::postgres
