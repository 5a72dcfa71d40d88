/*
 * Checks startOrder on hand-made containers of one project. Each case gives containers in some
 * order, with service and depends_on labels, and expects the container names back joined by
 * spaces.
 */
#include "dockercompose/running_services.hpp"

#include "dockercompose/status.hpp"

#include <gtest/gtest.h>

namespace qv::dockercompose {
namespace {

// Builds a container with one name and with the project and service labels. The depends_on label
// is added only when a value is given, so containers without dependencies carry no such label at
// all.
docker::Container box(std::string service, std::string name, std::string dependsOn = "") {
  docker::Container c;
  c.names = {std::move(name)};
  c.labels = {{kProjectLabel, "shop"}, {kServiceLabel, std::move(service)}};
  if (!dependsOn.empty()) c.labels[kDependsOnLabel] = std::move(dependsOn);
  return c;
}

// Joins names with single spaces, so an empty list gives the empty string that the last case
// expects.
std::string names(const std::vector<docker::Container>& containers) {
  std::string out;
  for (const auto& c : containers) out += (out.empty() ? "" : " ") + c.name();
  return out;
}

TEST(StartOrder, DependenciesFirstThenByName) {
  struct Case {
    std::string name;
    std::vector<docker::Container> containers;
    std::string want;
  };
  // The cases cover name order alone, a chain whose names run against it, a label naming a service
  // that is not listed (mail), a two-service cycle placed after the independent c, a
  // self-dependency that is ignored, and an empty input.
  const Case cases[] = {
      {"no dependencies: by service, then container name",
       {box("web", "shop-web-2"), box("cache", "shop-cache-1"), box("web", "shop-web-1")},
       "shop-cache-1 shop-web-1 shop-web-2"},
      {"a chain, against the order of names",
       {box("api", "shop-api-1", "worker:service_started:false"),
        box("worker", "shop-worker-1", "zdb:service_healthy:true"), box("zdb", "shop-zdb-1")},
       "shop-zdb-1 shop-worker-1 shop-api-1"},
      {"several dependencies in one label, one of them not running",
       {box("app", "shop-app-1",
            "queue:service_started:false,mail:service_started:false,"
            "store:service_completed_successfully:false"),
        box("store", "shop-store-1"), box("queue", "shop-queue-1")},
       "shop-queue-1 shop-store-1 shop-app-1"},
      {"a cycle comes after what can be ordered",
       {box("a", "shop-a-1", "b:service_started:false"),
        box("b", "shop-b-1", "a:service_started:false"), box("c", "shop-c-1")},
       "shop-c-1 shop-a-1 shop-b-1"},
      {"a service that names itself",
       {box("a", "shop-a-1", "a:service_started:false"), box("b", "shop-b-1")},
       "shop-a-1 shop-b-1"},
      {"nothing", {}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names(startOrder(c.containers)), c.want) << c.name;
  }
}

}  // namespace
}  // namespace qv::dockercompose
