#pragma once

#include "base/error.hpp"
#include "docker/client.hpp"
#include "docker/types.hpp"

#include <stop_token>
#include <string>
#include <vector>

// The running service containers of one Compose project, read from the Engine API by the
// Compose labels, for commands that stop exactly those for a while and start them again.
namespace qv::dockercompose {

using base::Result;

inline constexpr const char* kDependsOnLabel = "com.docker.compose.depends_on";

// The containers of Compose project `project` that run (or are restarting), one-off containers
// left out, in startOrder. Listing errors are returned unwrapped.
Result<std::vector<docker::Container>> runningServiceContainers(docker::Client& client,
                                                                const std::string& project,
                                                                std::stop_token stop = {});

// The order in which Compose starts the containers: each service after the services it depends
// on (the depends_on label Compose puts on every container, "db:service_healthy:false,..."),
// services otherwise by name and each service's containers by name. Dependencies outside the
// list are ignored; once only services caught in a cycle are left, they come by name. Stopping
// goes the other way round.
std::vector<docker::Container> startOrder(std::vector<docker::Container> containers);

}  // namespace qv::dockercompose
