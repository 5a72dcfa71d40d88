/*
 * Lists one Compose project's running service containers through the Engine API and puts them in
 * the order Compose starts them. runningServiceContainers filters the containers by the project
 * and one-off labels and by state, then passes them to startOrder. startOrder reads each
 * container's service and depends_on labels and builds a dependency graph among the services
 * present. It then emits services with their dependencies first, and falls back to name order when
 * only a cycle is left.
 */
#include "dockercompose/running_services.hpp"

#include "dockercompose/status.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace qv::dockercompose {
namespace {

// The service names of a depends_on label: the first field of each comma-separated entry.
std::set<std::string> dependencies(const std::string& label) {
  // Example: "db:service_healthy:false,cache:service_started:true" gives {cache, db}. Because a
  // set is used, a duplicate name is kept once.
  std::set<std::string> out;
  size_t start = 0;
  // The condition uses <= so that the entry after the last comma is read too. An empty label or a
  // trailing comma yields an empty entry, which the empty check skips.
  while (start <= label.size()) {
    size_t end = label.find(',', start);
    if (end == std::string::npos) end = label.size();
    std::string entry = label.substr(start, end - start);
    std::string service = entry.substr(0, entry.find(':'));
    if (!service.empty()) out.insert(service);
    start = end + 1;
  }
  return out;
}

}  // namespace

std::vector<docker::Container> startOrder(std::vector<docker::Container> containers) {
  // Sorting by service label and then by container name fixes the order of each service's
  // containers, which the gathering loop at the end keeps.
  std::sort(containers.begin(), containers.end(),
            [](const docker::Container& a, const docker::Container& b) {
              const std::string sa = a.label(kServiceLabel), sb = b.label(kServiceLabel);
              if (sa != sb) return sa < sb;
              return a.name() < b.name();
            });
  // operator[] gives every service present an entry, even one without dependencies. std::map
  // iterates keys in sorted order, which gives name order among services that are ready at the
  // same time.
  std::map<std::string, std::set<std::string>> needs;  // service → services it waits for
  for (const auto& c : containers) {
    auto& deps = needs[c.label(kServiceLabel)];
    for (auto& d : dependencies(c.label(kDependsOnLabel))) deps.insert(d);
  }
  // Drops dependencies on services that are not in the list and on the service itself, so neither
  // can hold a service back. A service that names itself is then placed like one with no
  // dependencies.
  for (auto& [service, deps] : needs) {
    for (auto it = deps.begin(); it != deps.end();) {
      it = (needs.count(*it) && *it != service) ? std::next(it) : deps.erase(it);
    }
  }

  std::vector<std::string> order;
  std::set<std::string> placed;
  // Each pass places every unplaced service whose dependencies are all placed, counting those
  // placed earlier in the same pass. Example: api→worker→zdb takes three passes, giving zdb, then
  // worker, then api.
  while (placed.size() < needs.size()) {
    bool progress = false;
    for (const auto& [service, deps] : needs) {
      if (placed.count(service)) continue;
      if (std::all_of(deps.begin(), deps.end(), [&](const auto& d) { return placed.count(d); })) {
        order.push_back(service);
        placed.insert(service);
        progress = true;
      }
    }
    // A pass that places nothing means every remaining service waits on another remaining one.
    // They are all appended in name order, which also ends the outer loop.
    if (progress) continue;
    for (const auto& [service, deps] : needs) {
      if (placed.insert(service).second) order.push_back(service);
    }
  }

  std::vector<docker::Container> out;
  out.reserve(containers.size());
  // Collects containers service by service in the computed order. Within a service they keep the
  // sorted name order; with no containers, order is empty and so is the result.
  for (const auto& service : order) {
    for (const auto& c : containers) {
      if (c.label(kServiceLabel) == service) out.push_back(c);
    }
  }
  return out;
}

Result<std::vector<docker::Container>> runningServiceContainers(docker::Client& client,
                                                                const std::string& project,
                                                                std::stop_token stop) {
  docker::ListOptions opts;
  // Only containers carrying this project's label and a one-off label equal to False are listed.
  opts.labels = {std::string(kProjectLabel) + "=" + project, std::string(kOneoffLabel) + "=False"};
  auto listed = client.listContainers(opts, stop);
  if (!listed) return base::fail(listed.error());
  std::vector<docker::Container> running;
  for (auto& c : *listed) {
    // Only the states running and restarting are kept; containers in any other state are left out.
    if (c.state == "running" || c.state == "restarting") running.push_back(std::move(c));
  }
  return startOrder(std::move(running));
}

}  // namespace qv::dockercompose
