/*
 * Table-driven tests for the project declaration parsers: route flags checked against a parsed
 * compose file, the container port taken from a service's ports list, the compose file's service
 * map, the qv.yml project and resources fields, and the path splitter. Each row pairs an input
 * with either the expected value or the exact error message, so any change in wording breaks a
 * test. The compose helper parses YAML and marks the test failed on error. It still returns an
 * empty initCompose, so later checks run and report their own mismatches.
 */
#include "project/declaration.hpp"

#include <gtest/gtest.h>

namespace qv::project {
namespace {

initCompose compose(const char* yaml) {
  auto c = parseInitCompose(yaml);
  EXPECT_TRUE(c) << c.error().message();
  return c ? *c : initCompose{};
}

TEST(ParseInitRoutes, Table) {
  // Three services: web as an empty map, api with an image, and worker with a null value. No row
  // routes to worker, while db and nope are used as unknown names.
  const initCompose c = compose("services:\n  web: {}\n  api:\n    image: x\n  worker:\n");
  // A row with an empty error expects success and exactly the listed routes; a row with a
  // non-empty error expects failure with that exact message.
  struct Case {
    std::vector<std::string> values;
    std::vector<initRoute> routes;
    // Port errors cover letters, 0, values above 65535, a leading zero and a sign. A sole route
    // may omit its path, but with two routes each needs one. A repeated service is refused even
    // with another service between its routes.
    std::string error;
  } cases[] = {
      {{}, {}, ""},
      {{"web:3000"}, {{"web", "3000", {"/*"}}}, ""},
      {{"web:65535"}, {{"web", "65535", {"/*"}}}, ""},
      {{"web:1:/ws:x"}, {{"web", "1", {"/ws:x"}}}, ""},
      {{"web:3000:"}, {{"web", "3000", {"/*"}}}, ""},
      {{"web:3000:/*", "api:8080:/api/*,/ws"},
       {{"web", "3000", {"/*"}}, {"api", "8080", {"/api/*", "/ws"}}},
       ""},
      {{"api:8080: /api/* , ,/ws:x "}, {{"api", "8080", {"/api/*", "/ws:x"}}}, ""},
      {{"web:3000:/a", "web:4000:/b"},
       {},
       "service \"web\" has more than one --route; give all its paths in one: web:PORT:PATH,PATH"},
      {{"web:3000:/a", "api:80:/api/*", "web:3000:/b"},
       {},
       "service \"web\" has more than one --route; give all its paths in one: web:PORT:PATH,PATH"},
      {{"web:abc"}, {}, "route \"web:abc\": invalid port \"abc\": use a number from 1 to 65535"},
      {{"web:0"}, {}, "route \"web:0\": invalid port \"0\": use a number from 1 to 65535"},
      {{"web:99999"},
       {},
       "route \"web:99999\": invalid port \"99999\": use a number from 1 to 65535"},
      {{"web:65536"},
       {},
       "route \"web:65536\": invalid port \"65536\": use a number from 1 to 65535"},
      {{"web:03000"},
       {},
       "route \"web:03000\": invalid port \"03000\": use a number from 1 to 65535"},
      {{"web:-80"}, {}, "route \"web:-80\": invalid port \"-80\": use a number from 1 to 65535"},
      {{"web:3000:api"}, {}, "invalid route path \"api\": a path starts with /"},
      {{"web:3000:/api/*,*"}, {}, "invalid route path \"*\": a path starts with /"},
      {{"web:3000", "api:8080:/api/*"},
       {},
       "route \"web\" needs at least one path when multiple "
       "routes are configured"},
      {{"web"}, {}, "invalid route \"web\"; expected SERVICE:PORT[:PATH[,PATH...]]"},
      {{"web:"}, {}, "invalid route \"web:\"; expected SERVICE:PORT[:PATH[,PATH...]]"},
      {{":3000"}, {}, "invalid route \":3000\"; expected SERVICE:PORT[:PATH[,PATH...]]"},
      {{"web::/x"}, {}, "invalid route \"web::/x\"; expected SERVICE:PORT[:PATH[,PATH...]]"},
      {{"db:5432"}, {}, "route references unknown compose service \"db\""},
      {{"web:1", "nope:2:/x"}, {}, "route references unknown compose service \"nope\""},
      {{"web:1:/a`) || Host(`evil.test"},
       {},
       "invalid route path \"/a`) || Host(`evil.test\": a path holds no blanks, back quotes or "
       "control characters"},
      {{"web:1:/ok,/a\tb"},
       {},
       "invalid route path \"/a\\tb\": a path holds no blanks, back quotes or control "
       "characters"},
  };
  // Every row parses against the same compose c. ASSERT ends the whole test at the first row with
  // the wrong outcome, before *r or error() is read on the wrong side.
  for (const auto& c2 : cases) {
    auto r = parseInitRoutes(c2.values, c);
    if (c2.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c2.routes);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c2.error);
    }
  }
}

// Rows show that a string entry gives its last colon-separated part without a /protocol suffix, a
// bare integer gives nothing, a mapping gives its target, and an entry that yields nothing passes
// to the next one.
TEST(ComposePort, FirstEntryThatYieldsAPort) {
  struct Case {
    const char* ports;  // YAML of the ports list
    std::optional<std::string> port;
  } cases[] = {
      {"[\"8080:3000\"]", "3000"},
      {"[8080:3000]", "3000"},
      {"[\"127.0.0.1:8080:3000/tcp\"]", "3000"},
      {"[\"3000\"]", "3000"},
      {"[3000]", std::nullopt},
      {"[3000, \"9000:9001\"]", "9001"},
      {"[{target: 80, published: 8080}]", "80"},
      {"[{published: 8080}, \"1:2\"]", "2"},
      {"[\"8080:\", \"7:7/udp\"]", "7"},
      {"[\"9000:/tcp\"]", std::nullopt},
      {"[]", std::nullopt},
      {"[null, true, [1]]", std::nullopt},
  };
  for (const auto& c : cases) {
    // The ports YAML is placed inline after "ports: ", so each row must be a flow sequence on one
    // line.
    auto parsed = compose((std::string("services:\n  web:\n    ports: ") + c.ports + "\n").c_str());
    EXPECT_EQ(composePort(parsed.services["web"]), c.port) << c.ports;
  }
  // A service with no ports key at all also yields no port.
  EXPECT_EQ(composePort(compose("services:\n  web:\n").services["web"]), std::nullopt);
}

TEST(ParseInitCompose, ServicesSortedAndBadShapesRefused) {
  // services is an ordered map, so alpha comes before zeta whatever the file order; the top-level
  // name key does not stop the parse.
  auto c = compose("name: x\nservices:\n  zeta: {image: a}\n  alpha:\n    build: .\n");
  std::vector<std::string> names;
  for (const auto& s : c.services) names.push_back(s.first);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "zeta"}));

  // A file with no services key, or an empty text, parses to no services rather than to an error.
  EXPECT_TRUE(compose("version: '3'\n").services.empty());
  EXPECT_TRUE(compose("").services.empty());
  // Refused shapes: services as a list, ports as a scalar, a service as a list, broken flow
  // syntax, and a document that is a list.
  for (const char* bad : {"services: [a, b]\n", "services:\n  web:\n    ports: 3000\n",
                          "services:\n  web: [1]\n", "services: {\n", "- a\n"}) {
    EXPECT_FALSE(parseInitCompose(bad)) << bad;
  }
}

TEST(ParseQVYAML, ReadsProjectAndResourcesOnly) {
  // Only project and resources are checked; hostname and a services block with routing do not stop
  // the parse.
  auto full = parseQVYAML(
      "project: shop\nhostname: shop.qv.test\n\nresources:\n  postgres: true\n  s3: false\n\n"
      "services:\n  web:\n    routing:\n      host: shop.qv.test\n      paths: [/*]\n");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->project, "shop");
  EXPECT_TRUE(full->resources.postgres);
  EXPECT_FALSE(full->resources.s3);

  // Without a project key the name is empty and postgres is false.
  auto empty = parseQVYAML("hostname: x\n");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->project, "");
  EXPECT_FALSE(empty->resources.postgres);

  // The name rule applies to a checkout's declaration as to init's answers.
  struct Named {
    std::string yaml, error;
  };
  // The name rule: qv itself is reserved, and a trailing '-' plus six hex digits is kept for fork
  // ids. Upper-case letters, blanks and control characters are refused, and the message shows the
  // escape as \x1b.
  const Named names[] = {
      {"project: qv\n", "invalid project name \"qv\": qv is the name of the shared stack itself"},
      {"project: shop-1a2b3c\n",
       "invalid project name \"shop-1a2b3c\": a name ending in '-' and six hexadecimal digits is "
       "the form of a fork id"},
      {"project: \"shop\\e[2J\"\n",
       "invalid project name \"shop\\x1b[2J\": use lower-case letters (a-z), digits and '-', "
       "starting and ending with a letter or digit"},
      {"project: My Shop\n",
       "invalid project name \"My Shop\": use lower-case letters (a-z), digits and '-', starting "
       "and ending with a letter or digit"},
  };
  for (const auto& n : names) {
    auto r = parseQVYAML(n.yaml);
    ASSERT_FALSE(r) << n.yaml;
    EXPECT_EQ(r.error().message(), n.error);
  }

  // Wrong types and broken YAML fail too: a list as project, a non-boolean resource flag,
  // resources as a list, an unclosed mapping, and a document that is a list.
  for (const char* bad : {"project: [a]\n", "project: shop\nresources:\n  postgres: maybe\n",
                          "project: shop\nresources: [1]\n", "project: {shop\n", "- x\n"}) {
    EXPECT_FALSE(parseQVYAML(bad)) << "[" << bad << "]";
  }
}

TEST(SplitPaths, TrimsAndDropsEmptyPieces) {
  // Pieces are trimmed and empty ones dropped, so ",," and a trailing comma add nothing.
  EXPECT_EQ(splitPaths(" /api/* ,, /ws ,"), (std::vector<std::string>{"/api/*", "/ws"}));
  EXPECT_TRUE(splitPaths(" , ").empty());
  EXPECT_TRUE(splitPaths("").empty());
}

}  // namespace
}  // namespace qv::project
