#pragma once

#include "base/error.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What a project checkout declares: qv.yml as the project commands read it, the services and
// ports of its compose.yml as init reads them, and the browser routes of init.
namespace qv::project {

using base::Result;

// qv.yml as read back: only `project` and `resources`; every other key (hostname, services)
// is for people and agents and is ignored.
struct qvYAML {
  std::string project;
  struct {
    bool postgres = false;
    bool s3 = false;
  } resources;
};

// Parses qv.yml. A missing `project` reads as empty; a name that breaks the project name rule
// (paths::checkProjectName) fails with its message; wrong types and YAML errors fail with the
// YAML reader's message. Duplicate keys (two routes of one service under `services`) are read
// without error: the first occurrence wins and `services` is never consulted.
Result<qvYAML> parseQVYAML(std::string_view text);

// One browser route of a project: a service of compose.yml, its internal port (1 to 65535, kept
// as text) and one or more path patterns, each starting with "/" (`/*`, `/api/*`, `/ws`).
struct initRoute {
  std::string service;
  std::string port;
  std::vector<std::string> paths;

  bool operator==(const initRoute&) const = default;
};

// One entry of a service's `ports` list as written in compose.yml.
struct PortEntry {
  enum class Kind {
    String,   // a string in short form, such as 8080:3000 or "3000"
    Mapping,  // long form; `target` holds the value of its target key
    Other,    // a number, a list, null, ...
  };
  Kind kind = Kind::Other;
  std::string text;                   // the string (Kind::String)
  std::optional<std::string> target;  // the target key as text (Kind::Mapping), when scalar
};

struct initService {
  std::vector<PortEntry> Ports;
};

// compose.yml as init reads it: the services by name (sorted byte-wise) and their ports.
struct initCompose {
  std::map<std::string, initService> services;
};

// Parses compose.yml. Errors are the YAML reader's message, or a description of a `services`
// or `ports` value of the wrong shape. No services is not an error here.
Result<initCompose> parseInitCompose(std::string_view text);

// The default internal port of a service: the first port entry that yields one (a long form's
// target, or the text after a short form's last colon, cut at its first slash).
std::optional<std::string> composePort(const initService& service);

// An internal port: a decimal number from 1 to 65535 without leading zeros. Fails with
// "invalid port <quoted>: use a number from 1 to 65535".
Result<std::string> checkRoutePort(std::string_view port);
// A path pattern: starts with "/" and holds no blank, back quote or control character.
Result<> checkRoutePath(std::string_view path);

// Parses the --route values (SERVICE:PORT[:PATH[,PATH...]]) in order, against the services of
// compose.yml. A lone route without paths gets `/*`; with several routes each needs a path; a
// service has at most one route (its paths go in one value). Errors: "invalid route <quoted>;
// expected SERVICE:PORT[:PATH[,PATH...]]", "route references unknown compose service <quoted>",
// "route <quoted>: invalid port ...", "invalid route path <quoted>: ...", "service <quoted> has
// more than one
// --route; ...", "route <quoted> needs at least one path when multiple routes are configured".
Result<std::vector<initRoute>> parseInitRoutes(const std::vector<std::string>& values,
                                               const initCompose& compose);

// Splits a comma-separated path answer, trims each piece and keeps the non-empty ones.
std::vector<std::string> splitPaths(std::string_view text);

}  // namespace qv::project
