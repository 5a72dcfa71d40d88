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

// A connection string that names one database exactly: "dbname='<name>'" with backslashes and
// single quotes escaped. The PostgreSQL tools read a database argument holding "=" as connection
// settings and one starting with "-" as an option; a database name from a project file must do
// neither, so it reaches them only in this form (as --dbname=<this>).
std::string databaseConninfo(std::string_view name);

}  // namespace qv::postgres
