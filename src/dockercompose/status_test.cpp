/*
 * Table and fixture tests for the pure status functions, on containers built by box the way an
 * engine listing would present them. They pin down the status-word table and the exact
 * network-name match. They also check service order with last-wins selection, project selection
 * and sorting, and the label filtering that StatusAndRunningProjects must share with the engine.
 */
#include "dockercompose/status.hpp"

#include <gtest/gtest.h>

namespace qv::dockercompose {
namespace {

// The oneoff label is always set, to "True" or "False"; tests that need it missing or spelt
// differently edit labels after calling box.
docker::Container box(std::string project, std::string service, std::string name, std::string state,
                      std::string health = "", std::vector<std::string> networks = {},
                      bool oneoff = false) {
  docker::Container c;
  c.names = {std::move(name)};
  c.labels = {{kProjectLabel, std::move(project)},
              {kServiceLabel, std::move(service)},
              {kOneoffLabel, oneoff ? "True" : "False"}};
  c.state = std::move(state);
  c.health = std::move(health);
  c.networks = std::move(networks);
  return c;
}

TEST(ContainerStatus, Table) {
  struct Case {
    std::string state, health, want;
  };
  // Only "running" leads to a health-based word; "restarting" with starting health is still down,
  // and so is an empty state.
  const Case cases[] = {
      {"running", "starting", "starting"},
      {"running", "unhealthy", "unhealthy"},
      {"running", "healthy", "healthy"},
      {"running", "", "healthy"},
      {"exited", "", "down"},
      {"exited", "healthy", "down"},
      {"restarting", "starting", "down"},
      {"paused", "", "down"},
      {"dead", "", "down"},
      {"", "", "down"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(containerStatus(c.state, c.health), c.want) << c.state << "/" << c.health;
  }
}

TEST(HasQuorvaneNetwork, ExactNameOnly) {
  EXPECT_TRUE(hasQuorvaneNetwork({"app_default", "qv"}));
  // Prefix, substring and case variants of "qv" are all rejected.
  EXPECT_FALSE(hasQuorvaneNetwork({"qv_default", "myqv", "QV"}));
  EXPECT_FALSE(hasQuorvaneNetwork({}));
}

TEST(ServiceStatuses, OneLinePerServiceInOrder) {
  // Engine order: the scaled service's "store-2" comes last and wins; a one-off container of
  // "mail" must not stand in for the missing service container.
  std::vector<docker::Container> listed = {
      box("qv", "db", "qv-db-1", "running", "healthy"),
      box("qv", "lb", "qv-lb-1", "running"),
      box("qv", "cache", "qv-cache-1", "running", "starting"),
      box("qv", "store", "qv-store-1", "running", "healthy"),
      box("qv", "store", "qv-store-2", "exited"),
      box("qv", "mail", "qv-mail-run-1234", "running", "", {}, true),
      box("qv", "sms", "qv-sms-1", "running", "unhealthy"),
  };
  // store has two containers and the later, exited store-2 wins, giving down; mail's only
  // container is a one-off and is ignored, giving empty state and health, down; lb is running
  // without health, giving healthy.
  auto got = serviceStatuses({"lb", "db", "cache", "store", "mail", "sms"}, listed);
  ASSERT_EQ(got.size(), 6u);
  auto expect = [&](size_t i, std::string name, std::string state, std::string health,
                    std::string status) {
    SCOPED_TRACE(name);
    EXPECT_EQ(got[i].name, name);
    EXPECT_EQ(got[i].state, state);
    EXPECT_EQ(got[i].health, health);
    EXPECT_EQ(got[i].status, status);
  };
  expect(0, "lb", "running", "", "healthy");
  expect(1, "db", "running", "healthy", "healthy");
  expect(2, "cache", "running", "starting", "starting");
  expect(3, "store", "exited", "", "down");
  expect(4, "mail", "", "", "down");
  expect(5, "sms", "running", "unhealthy", "unhealthy");

  // An empty service order gives no statuses even when containers are listed.
  EXPECT_TRUE(serviceStatuses({}, listed).empty());
}

TEST(RunningProjectStatuses, SelectionAndOrder) {
  std::vector<docker::Container> listed = {
      // the shared stack itself is never listed
      box("qv", "db", "qv-db-1", "running", "healthy", {"qv"}),
      // on qv and running, with a stopped container and containers to sort
      box("shop", "web", "shop-web-2", "running", "", {"qv", "shop_default"}),
      box("shop", "worker", "shop-worker-1", "exited", "", {}),
      box("shop", "web", "shop-web-1", "running", "starting", {"qv"}),
      box("shop", "api", "shop-api-1", "running", "unhealthy", {"shop_default"}),
      // running, but not on qv
      box("other", "web", "other-web-1", "running", "", {"other_default"}),
      // on qv but stopped
      box("stale", "web", "stale-web-1", "exited", "", {"qv"}),
      // only a one-off container on qv
      box("adhoc", "web", "adhoc-web-1", "running", "", {"adhoc_default"}),
      box("adhoc", "web", "adhoc-web-run-1", "running", "", {"qv"}, true),
      box("blog", "app", "blog-app-1", "running", "healthy", {"qv"}),
  };
  // "qv" is excluded by name, "other" is not on qv, "stale"'s qv container is exited, and "adhoc"
  // reaches qv only through a one-off; blog and shop remain, in name order.
  auto got = runningProjectStatuses(listed);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "blog");
  EXPECT_EQ(got[1].name, "shop");
  const auto& shop = got[1].containers;
  ASSERT_EQ(shop.size(), 4u);
  std::vector<std::string> names;
  for (const auto& c : shop) names.push_back(c.service + "/" + c.name + "/" + c.status);
  // shop-worker-1 is exited and on no network, yet it is listed because its project qualifies
  // through a running web container on qv; api sorts before web, and web before worker.
  EXPECT_EQ(names,
            (std::vector<std::string>{"api/shop-api-1/unhealthy", "web/shop-web-1/starting",
                                      "web/shop-web-2/healthy", "worker/shop-worker-1/down"}));
  EXPECT_EQ(shop[0].health, "unhealthy");
  EXPECT_EQ(shop[3].state, "exited");

  EXPECT_TRUE(runningProjectStatuses({}).empty());
}

TEST(ProjectServiceContainers, SelectsAsTheEngineLabelFilterWould) {
  // Status's own listing asks the engine for project=qv and oneoff=False, exact values both.
  auto unlabelled = box("qv", "mail", "qv-mail-1", "running");
  // A container with no oneoff label at all; isOneoff would count it, but the engine filter for
  // oneoff=False would not.
  unlabelled.labels.erase(kOneoffLabel);
  auto lowercase = box("qv", "sms", "qv-sms-1", "running");
  // The engine filter compares label values exactly, so lower-case "false" must not match.
  lowercase.labels[kOneoffLabel] = "false";
  std::vector<docker::Container> listed = {
      box("shop", "web", "shop-web-1", "running", "", {"qv"}),
      box("qv", "lb", "qv-lb-1", "running"),
      box("qv", "db", "qv-db-run-1", "running", "", {}, true),
      box("qvx", "db", "qvx-db-1", "running"),
      box("QV", "db", "QV-db-1", "running"),
      unlabelled,
      lowercase,
      box("qv", "db", "qv-db-1", "exited"),
  };
  std::vector<std::string> names;
  for (const auto& c : projectServiceContainers("qv", listed)) names.push_back(c.name());
  // Only project exactly "qv" with oneoff exactly "False" passes, in listing order; the exited
  // qv-db-1 is kept, and the one-off qv-db-run-1 is dropped.
  EXPECT_EQ(names, (std::vector<std::string>{"qv-lb-1", "qv-db-1"}));
  // A project with no containers in the listing gives an empty result.
  EXPECT_TRUE(projectServiceContainers("none", listed).empty());
}

}  // namespace
}  // namespace qv::dockercompose
