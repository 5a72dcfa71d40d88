#include "project/declaration.hpp"

#include "base/quote.hpp"
#include "base/strings.hpp"
#include "paths/paths.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <regex>

namespace qv::project {
namespace {

// Whether a plain (unquoted) scalar reads as something other than a string in YAML's core
// schema: null, a boolean, an integer or a float. Such a ports entry is not a short-form string.
bool plainNonString(const std::string& s) {
  static const std::regex kNullOrBool("|~|null|Null|NULL|true|True|TRUE|false|False|FALSE");
  static const std::regex kInt("[-+]?(0b[01_]+|0o[0-7_]+|0x[0-9a-fA-F_]+|[0-9][0-9_]*)");
  static const std::regex kFloat(
      "[-+]?(\\.[0-9]+|[0-9][0-9_]*(\\.[0-9_]*)?)([eE][-+]?[0-9]+)?|[-+]?\\.(inf|Inf|INF)|"
      "\\.(nan|NaN|NAN)");
  return std::regex_match(s, kNullOrBool) || std::regex_match(s, kInt) ||
         std::regex_match(s, kFloat);
}

PortEntry portEntry(const YAML::Node& node) {
  PortEntry e;
  if (node.IsScalar()) {
    // A quoted scalar is always a string; a plain one only when it resolves to none of the
    // other kinds (so a bare 3000 is a number, 8080:3000 a string).
    if (node.Tag() == "!" || node.Tag() == "tag:yaml.org,2002:str" ||
        (node.Tag() == "?" && !plainNonString(node.Scalar()))) {
      e.kind = PortEntry::Kind::String;
      e.text = node.Scalar();
    }
    return e;
  }
  if (node.IsMap()) {
    e.kind = PortEntry::Kind::Mapping;
    if (auto target = node["target"]; target && target.IsScalar()) e.target = target.Scalar();
  }
  return e;
}

}  // namespace

Result<qvYAML> parseQVYAML(std::string_view text) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    qvYAML out;
    if (!root || root.IsNull()) return out;
    if (!root.IsMap()) return base::fail("the document is not a mapping");
    if (auto p = root["project"]; p && !p.IsNull()) {
      if (!p.IsScalar()) return base::fail("project is not a string");
      out.project = p.Scalar();
      // A checkout's name reaches paths, Compose, PostgreSQL and the terminal: the same rule as
      // init's, so `project: qv` or a fork's id never acts on the shared stack or on a fork.
      if (auto ok = paths::checkProjectName(out.project); !ok) return base::fail(ok.error());
    }
    if (auto r = root["resources"]; r && !r.IsNull()) {
      if (!r.IsMap()) return base::fail("resources is not a mapping");
      if (auto v = r["postgres"]; v && !v.IsNull()) out.resources.postgres = v.as<bool>();
      if (auto v = r["s3"]; v && !v.IsNull()) out.resources.s3 = v.as<bool>();
    }
    return out;
  } catch (const YAML::Exception& e) {
    return base::fail(e.what());
  }
}

Result<initCompose> parseInitCompose(std::string_view text) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    initCompose out;
    if (!root || root.IsNull()) return out;
    if (!root.IsMap()) return base::fail("the document is not a mapping");
    YAML::Node services = root["services"];
    if (!services || services.IsNull()) return out;
    if (!services.IsMap()) return base::fail("services is not a mapping");
    for (const auto& kv : services) {
      std::string name = kv.first.as<std::string>();
      initService service;
      const YAML::Node& body = kv.second;
      if (body.IsMap()) {
        if (auto ports = body["ports"]; ports && !ports.IsNull()) {
          if (!ports.IsSequence()) {
            return base::fail("ports of service " + base::quote(name) + " is not a list");
          }
          for (const auto& entry : ports) service.Ports.push_back(portEntry(entry));
        }
      } else if (!body.IsNull()) {
        return base::fail("service " + base::quote(name) + " is not a mapping");
      }
      out.services[name] = std::move(service);
    }
    return out;
  } catch (const YAML::Exception& e) {
    return base::fail(e.what());
  }
}

std::optional<std::string> composePort(const initService& service) {
  for (const auto& e : service.Ports) {
    if (e.kind == PortEntry::Kind::Mapping && e.target) return *e.target;
    if (e.kind == PortEntry::Kind::String) {
      std::string_view s = e.text;
      if (auto colon = s.rfind(':'); colon != std::string_view::npos) s.remove_prefix(colon + 1);
      if (auto slash = s.find('/'); slash != std::string_view::npos) s = s.substr(0, slash);
      if (!s.empty()) return std::string(s);
    }
  }
  return std::nullopt;
}

std::vector<std::string> splitPaths(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  for (;;) {
    size_t comma = text.find(',', i);
    std::string piece = base::trimSpace(
        text.substr(i, comma == std::string_view::npos ? std::string_view::npos : comma - i));
    if (!piece.empty()) out.push_back(std::move(piece));
    if (comma == std::string_view::npos) return out;
    i = comma + 1;
  }
}

Result<std::string> checkRoutePort(std::string_view port) {
  int value = 0;
  bool digits = !port.empty() && port.size() <= 5 && port.front() != '0';
  for (char c : port) {
    digits = digits && c >= '0' && c <= '9';
    if (digits) value = value * 10 + (c - '0');
  }
  if (!digits || value < 1 || value > 65535) {
    return base::fail("invalid port " + base::quote(port) + ": use a number from 1 to 65535");
  }
  return std::string(port);
}

Result<> checkRoutePath(std::string_view path) {
  if (path.empty() || path.front() != '/') {
    return base::fail("invalid route path " + base::quote(path) + ": a path starts with /");
  }
  // A path lands inside a back-quoted Traefik rule string: a back quote would end it early
  // and let the rest of the text add conditions of its own.
  for (unsigned char ch : path) {
    if (ch == '`' || ch <= ' ' || ch == 0x7f) {
      return base::fail("invalid route path " + base::quote(path) +
                        ": a path holds no blanks, back quotes or control characters");
    }
  }
  return {};
}

Result<std::vector<initRoute>> parseInitRoutes(const std::vector<std::string>& values,
                                               const initCompose& compose) {
  std::vector<initRoute> routes;
  for (const auto& value : values) {
    // At most three parts: the third keeps any further colons.
    std::vector<std::string_view> parts;
    std::string_view rest = value;
    while (parts.size() < 2) {
      auto colon = rest.find(':');
      if (colon == std::string_view::npos) break;
      parts.push_back(rest.substr(0, colon));
      rest.remove_prefix(colon + 1);
    }
    parts.push_back(rest);
    if (parts.size() < 2 || parts[0].empty() || parts[1].empty()) {
      return base::fail("invalid route " + base::quote(value) +
                        "; expected SERVICE:PORT[:PATH[,PATH...]]");
    }
    initRoute route{std::string(parts[0]), std::string(parts[1]), {}};
    if (!compose.services.count(route.service)) {
      return base::fail("route references unknown compose service " + base::quote(route.service));
    }
    if (auto port = checkRoutePort(route.port); !port) {
      return base::wrap("route " + base::quote(value), std::move(port).error());
    }
    // One service has one internal port and one set of routers: its paths go in one value.
    for (const auto& earlier : routes) {
      if (earlier.service == route.service) {
        return base::fail("service " + base::quote(route.service) +
                          " has more than one --route; give all its paths in one: " +
                          route.service + ":PORT:PATH,PATH");
      }
    }
    if (parts.size() == 3) route.paths = splitPaths(parts[2]);
    for (const auto& path : route.paths) {
      if (auto ok = checkRoutePath(path); !ok) return base::fail(std::move(ok).error());
    }
    routes.push_back(std::move(route));
  }
  if (routes.size() == 1 && routes[0].paths.empty()) routes[0].paths = {"/*"};
  for (const auto& r : routes) {
    if (r.paths.empty()) {
      return base::fail("route " + base::quote(r.service) +
                        " needs at least one path when multiple routes are configured");
    }
  }
  return routes;
}

}  // namespace qv::project
