// --route values, one per line, against a compose.yml with three services.
#include "project/declaration.hpp"
#include "tests/fuzz/fuzz_check.hpp"

#include <set>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  // Parsed once for the whole run: the services web, api and worker, where only web lists a port
  // mapping.
  static const auto compose = *qv::project::parseInitCompose(
      "services:\n  web:\n    ports: [\"8080:3000\"]\n  api: {}\n  worker:\n");
  auto values = qv::fuzz::lines(qv::fuzz::asText(data, size));
  auto routes = qv::project::parseInitRoutes(values, compose);
  if (!routes) return 0;
  std::set<std::string> services;
  for (const auto& r : *routes) {
    QV_FUZZ_CHECK(compose.services.count(r.service) == 1);
    // A failed insert means a second route for one service, which an accepted result must never
    // hold.
    QV_FUZZ_CHECK(services.insert(r.service).second);
    QV_FUZZ_CHECK(qv::project::checkRoutePort(r.port).has_value() && !r.paths.empty());
    for (const auto& p : r.paths) {
      // Every accepted path starts with a slash and holds no backtick.
      QV_FUZZ_CHECK(p.find('`') == std::string::npos && p.front() == '/');
    }
  }
  return 0;
}
