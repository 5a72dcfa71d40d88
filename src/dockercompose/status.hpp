#pragma once

#include "base/error.hpp"
#include "docker/client.hpp"
#include "docker/types.hpp"
#include "dockercompose/project.hpp"

#include <stop_token>
#include <string>
#include <vector>

// The per-service status of the shared stack and the running Compose projects that use the
// shared network "qv". Both are read straight from the Engine API by the Compose labels, which
// is what the Compose engine's own listings are made of; no Compose process is started.
namespace qv::dockercompose {

using base::Result;

// One service of the shared stack. Status is one of "healthy", "starting", "unhealthy", "down".
struct ServiceStatus {
  std::string name;
  std::string state;   // container state; empty without a container
  std::string health;  // empty without a container or without a health check
  std::string status;
};

struct ContainerStatus {
  std::string name;
  std::string service;
  std::string state;
  std::string health;
  std::string status;
};

struct ProjectStatus {
  std::string name;
  std::vector<ContainerStatus> containers;
};

inline constexpr const char* kProjectLabel = "com.docker.compose.project";
inline constexpr const char* kServiceLabel = "com.docker.compose.service";
inline constexpr const char* kOneoffLabel = "com.docker.compose.oneoff";

// The status word of a container: running and "starting" → "starting", running and
// "unhealthy" → "unhealthy", any other running → "healthy", not running → "down".
std::string containerStatus(const std::string& state, const std::string& health);
// True when one of the network names is exactly "qv".
bool hasQuorvaneNetwork(const std::vector<std::string>& networks);

// One status per service of the project, in serviceNamesInOrder order. Listing errors are
// returned unwrapped; nothing partial is returned.
Result<std::vector<ServiceStatus>> Status(docker::Client& client, const Project& project,
                                          std::stop_token stop = {});
// Every running Compose project but "qv" with a running container on network "qv", sorted by
// name, each with all its containers sorted by service then container name.
Result<std::vector<ProjectStatus>> RunningProjects(docker::Client& client,
                                                   std::stop_token stop = {});

// Status and RunningProjects together, from one listing of every Compose container on the
// engine: the same results as calling both, for one Engine API request instead of two. The
// listing error is returned unwrapped; nothing partial is returned.
struct StackReport {
  std::vector<ServiceStatus> services;
  std::vector<ProjectStatus> projects;
};
Result<StackReport> StatusAndRunningProjects(docker::Client& client, const Project& project,
                                             std::stop_token stop = {});

// The pure halves of Status and RunningProjects. `containers` is the engine's listing in its
// order (the last container of a service wins); one-off containers are ignored.
std::vector<ServiceStatus> serviceStatuses(const std::vector<std::string>& service_order,
                                           const std::vector<docker::Container>& containers);
// `containers`: every Compose container of the engine, running or not.
std::vector<ProjectStatus> runningProjectStatuses(const std::vector<docker::Container>& containers);
// The containers of `containers` that Status's own listing selects: those of Compose project
// `project` labelled as not one-off, in the same order.
std::vector<docker::Container> projectServiceContainers(
    const std::string& project, const std::vector<docker::Container>& containers);

}  // namespace qv::dockercompose
