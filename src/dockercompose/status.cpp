/*
 * Turns listings of Compose-labelled containers into status reports. serviceStatuses gives one
 * line per service of the shared stack, runningProjectStatuses groups other projects' containers,
 * and containerStatus reduces state and health to one word. Status, RunningProjects and
 * StatusAndRunningProjects each make one listContainers request, stopped containers included, and
 * pass the result to these pure functions. The combined call narrows the full listing to the
 * stack's containers itself through projectServiceContainers.
 */
#include "dockercompose/status.hpp"

#include "dockercompose/service.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace qv::dockercompose {
namespace {

// A container made by `compose run` rather than for the service itself.
bool isOneoff(const docker::Container& c) {
  // Only the exact value "True" marks a one-off, so a container lacking the label counts as a
  // service container here.
  return c.label(kOneoffLabel) == "True";
}

}  // namespace

std::string containerStatus(const std::string& state, const std::string& health) {
  if (state != "running") return "down";
  // Health matters only for running containers; a running one without a health check has empty
  // health and reads "healthy".
  if (health == "starting") return "starting";
  if (health == "unhealthy") return "unhealthy";
  return "healthy";
}

bool hasQuorvaneNetwork(const std::vector<std::string>& networks) {
  return std::find(networks.begin(), networks.end(), "qv") != networks.end();
}

std::vector<ServiceStatus> serviceStatuses(const std::vector<std::string>& service_order,
                                           const std::vector<docker::Container>& containers) {
  std::map<std::string, const docker::Container*> by_service;
  for (const auto& c : containers) {
    if (isOneoff(c)) continue;
    // Later entries overwrite earlier ones, so for a scaled service the engine's last listed
    // container decides, and a container without a service label is filed under the empty name.
    by_service[c.label(kServiceLabel)] = &c;
  }
  std::vector<ServiceStatus> out;
  for (const auto& name : service_order) {
    auto it = by_service.find(name);
    if (it == by_service.end()) {
      // A service with no non-one-off container is reported down, with empty state and health.
      out.push_back({name, "", "", "down"});
      continue;
    }
    const auto& c = *it->second;
    out.push_back({name, c.state, c.health, containerStatus(c.state, c.health)});
  }
  return out;
}

std::vector<ProjectStatus> runningProjectStatuses(
    const std::vector<docker::Container>& containers) {
  std::map<std::string, std::vector<const docker::Container*>> by_project;
  std::set<std::string> on_network;
  for (const auto& c : containers) {
    std::string project = c.label(kProjectLabel);
    // Unlabelled containers, the shared stack itself and one-off containers never form a project
    // here.
    if (project.empty() || project == "qv" || isOneoff(c)) continue;
    by_project[project].push_back(&c);
    // A project qualifies through any one container that is both running and on "qv"; its other
    // containers, stopped ones included, are still listed with it.
    if (c.state == "running" && hasQuorvaneNetwork(c.networks)) on_network.insert(project);
  }
  std::vector<ProjectStatus> out;
  for (const auto& [name, members] : by_project) {  // std::map: sorted by name
    if (!on_network.count(name)) continue;
    ProjectStatus p{name, {}};
    for (const auto* c : members) {
      p.containers.push_back({c->name(), c->label(kServiceLabel), c->state, c->health,
                              containerStatus(c->state, c->health)});
    }
    std::sort(p.containers.begin(), p.containers.end(),
              [](const ContainerStatus& a, const ContainerStatus& b) {
                // Sort by service first, then by container name: shop-web-1 comes before
                // shop-web-2 under the same service "web".
                return a.service != b.service ? a.service < b.service : a.name < b.name;
              });
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<docker::Container> projectServiceContainers(
    const std::string& project, const std::vector<docker::Container>& containers) {
  std::vector<docker::Container> out;
  for (const auto& c : containers) {
    // Exact comparisons mirror the engine's label filter: a missing oneoff label or "false" in
    // lower case excludes the container, whereas isOneoff would keep it.
    if (c.label(kProjectLabel) == project && c.label(kOneoffLabel) == "False") out.push_back(c);
  }
  return out;
}

Result<std::vector<ServiceStatus>> Status(docker::Client& client, const Project& project,
                                          std::stop_token stop) {
  docker::ListOptions opts;
  // all=true includes stopped containers, so a stopped service reports its state instead of
  // vanishing from the listing.
  opts.all = true;
  opts.labels = {std::string(kProjectLabel) + "=" + project.name,
                 std::string(kOneoffLabel) + "=False"};
  auto containers = client.listContainers(opts, stop);
  if (!containers) return base::fail(containers.error());
  return serviceStatuses(serviceNamesInOrder(project), *containers);
}

Result<std::vector<ProjectStatus>> RunningProjects(docker::Client& client, std::stop_token stop) {
  // One listing of every Compose container answers all three questions at once: which
  // projects run, which of them sit on "qv", and all their containers.
  docker::ListOptions opts;
  opts.all = true;
  // A label given without a value matches every container that carries the project label, whatever
  // its project.
  opts.labels = {kProjectLabel};
  auto containers = client.listContainers(opts, stop);
  if (!containers) return base::fail(containers.error());
  return runningProjectStatuses(*containers);
}

Result<StackReport> StatusAndRunningProjects(docker::Client& client, const Project& project,
                                             std::stop_token stop) {
  // RunningProjects' listing holds every Compose container, the stack's among them; Status's
  // label filters are applied here instead of by the engine.
  docker::ListOptions opts;
  opts.all = true;
  opts.labels = {kProjectLabel};
  auto containers = client.listContainers(opts, stop);
  if (!containers) return base::fail(containers.error());
  StackReport report;
  // Narrowing the full listing first reproduces what Status's own filtered listing would return,
  // so both calls give the same services.
  report.services = serviceStatuses(serviceNamesInOrder(project),
                                    projectServiceContainers(project.name, *containers));
  report.projects = runningProjectStatuses(*containers);
  return report;
}

}  // namespace qv::dockercompose
