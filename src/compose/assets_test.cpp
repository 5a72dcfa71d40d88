/*
 * Tests the embedded stack: walkAssets' order, readAsset's not-found error, the stub's size,
 * rendering for other root domains, and the YAML content itself. withRoot, embedded and rendered
 * build a default config with a chosen root domain and pass one embedded file through renderAsset.
 * Render tests compare against the root "test" the files are written for, where nothing may
 * change, and against roots that themselves contain search strings. The StackFiles tests parse the
 * files with yaml-cpp and check keys, values and the links between proxy labels.
 */
#include "compose/assets.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace qv::compose {
namespace {

// Only RootDomain is overridden, so every other setting, including what the certificate file names
// derive from, stays at its default.
config::Config withRoot(const std::string& root) {
  config::Config cfg = config::Default();
  cfg.RootDomain = root;
  return cfg;
}

std::string embedded(const std::string& path) {
  auto bytes = readAsset(path);
  // EXPECT rather than ASSERT: a missing file is recorded as a failure and the caller continues
  // with an empty string.
  EXPECT_TRUE(bytes) << path;
  return bytes ? *bytes : "";
}

std::string rendered(const std::string& path, const std::string& root) {
  return renderAsset(path, embedded(path), withRoot(root));
}

TEST(Assets, WalkGivesEveryEntryInLexicalOrder) {
  std::vector<std::string> walked;
  // Directories get a trailing slash so they can be told apart from files; compose.yml sorts
  // before "traefik".
  for (const auto& e : walkAssets()) walked.push_back(e.path + (e.dir ? "/" : ""));
  EXPECT_THAT(walked, ::testing::ElementsAre("compose.yml", "traefik/", "traefik/dynamic/",
                                             "traefik/dynamic/tls.yml", "traefik/traefik.yml"));
}

TEST(Assets, UnknownPathIsNotFound) {
  auto missing = readAsset("traefik/missing.yml");
  ASSERT_FALSE(missing);
  // Failing is not enough: the error must carry the not_found code that callers test for.
  EXPECT_TRUE(missing.error().is(base::Errc::not_found));
}

TEST(Assets, ComposeLocalStubIsTwoCommentLines) {
  // The exact byte length, so any edit to the stub's wording shows up here; the two newlines make
  // it two complete lines.
  EXPECT_EQ(kComposeLocalStub.size(), 123u);
  EXPECT_EQ(std::count(kComposeLocalStub.begin(), kComposeLocalStub.end(), '\n'), 2);
}

// Every embedded file is YAML indented by four spaces per level and ends with a newline.
// Lines continuing a block-sequence mapping ("- certFile: ..." then "  keyFile: ...") sit two
// columns past the dash, as YAML requires.
TEST(Assets, FilesUseFourSpaceIndentation) {
  for (const auto& e : walkAssets()) {
    if (e.dir) continue;
    std::string text = embedded(e.path);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n') << e.path;
    std::istringstream lines(text);
    std::string line, previous;
    while (std::getline(lines, line)) {
      // Tabs cannot indent YAML, so none may appear.
      EXPECT_EQ(line.find('\t'), std::string::npos) << e.path << ": " << line;
      auto indent = line.find_first_not_of(' ');
      // A blank line counts as indent zero.
      if (indent == std::string::npos) indent = 0;
      // A continuation is a line whose previous line starts with "- " after its indent and which
      // sits exactly two columns further in. "    - certFile: a" followed by "      keyFile: b"
      // has indent 6, which is exempt even though 6 % 4 is 2.
      bool continuation = previous.find_first_not_of(' ') != std::string::npos &&
                          previous.compare(previous.find_first_not_of(' '), 2, "- ") == 0 &&
                          indent == previous.find_first_not_of(' ') + 2;
      if (!continuation) {
        EXPECT_EQ(indent % 4, 0u) << e.path << ": " << line;
      }
      previous = line;
    }
  }
}

TEST(RenderAsset, DefaultRootDomainLeavesEveryFileByteForByte) {
  for (const auto& e : walkAssets()) {
    if (!e.dir) {
      // Rendering with the files' own root must reproduce every byte, so each replacement must
      // equal its search string under that root.
      EXPECT_EQ(rendered(e.path, "test"), embedded(e.path)) << e.path;
    }
  }
}

struct RenderCase {
  std::string root;
  std::vector<std::string> composeHas;
  std::vector<std::string> tlsHas;
  // For root "pi", ".test" must vanish from both files, showing that no host or certificate name
  // was missed.
  std::vector<std::string> neither;  // in neither rendered file
};

TEST(RenderAsset, RewritesHostsAndCertificateNames) {
  const std::vector<RenderCase> cases = {
      {"pi",
       {"Host(`traefik.pi`)", "Host(`store.pi`)", "Host(`mail.pi`)", "Host(`sms.pi`)",
        "TALLIX_PUBLIC_BASE_URL: https://sms.pi\n"},
       {"/etc/certs/traefik.pi+3.pem", "/etc/certs/traefik.pi+3-key.pem",
        "/etc/certs/_wildcard.qv.pi+1.pem", "/etc/certs/_wildcard.qv.pi+1-key.pem"},
       {".test"}},
      // A root domain holding a search string: each occurrence is replaced once, the
      // replacement is never rewritten again.
      {"mail.test",
       {"Host(`traefik.mail.test`)", "Host(`store.mail.test`)", "Host(`mail.mail.test`)",
        "Host(`sms.mail.test`)", "https://sms.mail.test\n"},
       {"/etc/certs/traefik.mail.test+3.pem", "/etc/certs/traefik.mail.test+3-key.pem",
        "/etc/certs/_wildcard.qv.mail.test+1.pem", "/etc/certs/_wildcard.qv.mail.test+1-key.pem"},
       {"mail.mail.mail", "traefik.mail.mail", "Host(`traefik.test`)"}},
      {"traefik.test",
       {"Host(`traefik.traefik.test`)", "Host(`mail.traefik.test`)"},
       {"/etc/certs/traefik.traefik.test+3.pem", "/etc/certs/_wildcard.qv.traefik.test+1.pem"},
       {"traefik.traefik.traefik"}},
  };
  for (const auto& c : cases) {
    // Tags every failure in this pass with the root being tested.
    SCOPED_TRACE(c.root);
    std::string compose = rendered("compose.yml", c.root);
    std::string tls = rendered("traefik/dynamic/tls.yml", c.root);
    for (const auto& s : c.composeHas) EXPECT_THAT(compose, ::testing::HasSubstr(s));
    for (const auto& s : c.tlsHas) EXPECT_THAT(tls, ::testing::HasSubstr(s));
    for (const auto& s : c.neither) {
      EXPECT_THAT(compose, ::testing::Not(::testing::HasSubstr(s)));
      EXPECT_THAT(tls, ::testing::Not(::testing::HasSubstr(s)));
    }
    // Only the host names change: every other line stays as embedded.
    EXPECT_EQ(rendered("traefik/traefik.yml", c.root), embedded("traefik/traefik.yml"));
    std::string original = embedded("compose.yml");
    // Replacement strings hold no newlines, so rendering keeps the line count.
    EXPECT_EQ(std::count(compose.begin(), compose.end(), '\n'),
              std::count(original.begin(), original.end(), '\n'));
  }
}

TEST(RenderAsset, OtherPathsAreNotRendered) {
  // The same text under another name is returned unchanged.
  std::string compose = embedded("compose.yml");
  // Rendering keys on the exact path: "traefik/compose.yml" holds the same text but is left
  // unchanged.
  EXPECT_EQ(renderAsset("traefik/compose.yml", compose, withRoot("pi")), compose);
  EXPECT_EQ(renderAsset("tls.yml", embedded("traefik/dynamic/tls.yml"), withRoot("pi")),
            embedded("traefik/dynamic/tls.yml"));
}

// The proxy's static configuration carries the values the stack depends on, beyond what the
// published schema can check (it does not require these keys nor limit their values).
TEST(StackFiles, ProxyStaticConfiguration) {
  YAML::Node t = YAML::Load(embedded("traefik/traefik.yml"));
  // Values are compared as strings, so a YAML false reads back as "false".
  EXPECT_EQ(t["global"]["sendAnonymousUsage"].as<std::string>(), "false");
  EXPECT_EQ(t["api"]["dashboard"].as<std::string>(), "true");
  // An absent key converts to false, which is what this expects.
  EXPECT_FALSE(t["api"]["insecure"]) << "the API must only be reachable through the router";
  auto web = t["entryPoints"]["web"];
  EXPECT_EQ(web["address"].as<std::string>(), ":80");
  EXPECT_EQ(web["http"]["redirections"]["entryPoint"]["to"].as<std::string>(), "websecure");
  EXPECT_EQ(web["http"]["redirections"]["entryPoint"]["scheme"].as<std::string>(), "https");
  EXPECT_EQ(t["entryPoints"]["websecure"]["address"].as<std::string>(), ":443");
  auto docker = t["providers"]["docker"];
  EXPECT_EQ(docker["exposedByDefault"].as<std::string>(), "false");
  EXPECT_EQ(docker["network"].as<std::string>(), "qv");
  EXPECT_EQ(docker["watch"].as<std::string>(), "true");
  EXPECT_EQ(t["providers"]["file"]["directory"].as<std::string>(), "/etc/traefik/dynamic");
  EXPECT_EQ(t["providers"]["file"]["watch"].as<std::string>(), "true");
  // An empty map turns the access log on; a bare key (null) would leave it off.
  ASSERT_TRUE(t["accessLog"].IsMap());
  EXPECT_EQ(t["accessLog"].size(), 0u);
  EXPECT_EQ(t["log"]["level"].as<std::string>(), "INFO");
}

TEST(StackFiles, DynamicTLSNamesBothCertificates) {
  YAML::Node t = YAML::Load(embedded("traefik/dynamic/tls.yml"));
  // The default certificate must be the same pair as the first list entry.
  auto def = t["tls"]["stores"]["default"]["defaultCertificate"];
  EXPECT_EQ(def["certFile"].as<std::string>(), "/etc/certs/traefik.test+3.pem");
  EXPECT_EQ(def["keyFile"].as<std::string>(), "/etc/certs/traefik.test+3-key.pem");
  auto certs = t["tls"]["certificates"];
  ASSERT_TRUE(certs.IsSequence());
  ASSERT_EQ(certs.size(), 2u);
  EXPECT_EQ(certs[0]["certFile"].as<std::string>(), "/etc/certs/traefik.test+3.pem");
  EXPECT_EQ(certs[0]["keyFile"].as<std::string>(), "/etc/certs/traefik.test+3-key.pem");
  EXPECT_EQ(certs[1]["certFile"].as<std::string>(), "/etc/certs/_wildcard.qv.test+1.pem");
  EXPECT_EQ(certs[1]["keyFile"].as<std::string>(), "/etc/certs/_wildcard.qv.test+1-key.pem");
  // Each entry holds exactly its two keys and nothing more.
  for (const auto& c : certs) EXPECT_EQ(c.size(), 2u);
}

// No schema covers Docker labels: check their form, values and links across the stack.
TEST(StackFiles, TraefikLabelsAreWellFormedAndLinked) {
  YAML::Node services = YAML::Load(embedded("compose.yml"))["services"];
  // Allows "traefik.enable" or a router or service name of lowercase letters, digits and hyphens,
  // followed by a dotted lowercase property.
  const std::regex key(R"(^traefik\.(enable|http\.(routers|services)\.[a-z0-9-]+\.[a-z.]+)$)");
  std::set<std::string> routed;
  // Seeded with the proxy's built-in API service, which routers may name though no label defines
  // it.
  std::set<std::string> definedServices = {"api@internal"};
  std::vector<std::string> referenced;
  for (const auto& svc : services) {
    auto labels = svc.second["labels"];
    // Services without labels are not routed and are skipped.
    if (!labels) continue;
    ASSERT_TRUE(labels.IsSequence()) << "labels are list items";
    bool enabled = false;
    for (const auto& l : labels) {
      std::string label = l.as<std::string>();
      auto eq = label.find('=');
      ASSERT_NE(eq, std::string::npos) << label;
      std::string k = label.substr(0, eq), v = label.substr(eq + 1);
      EXPECT_TRUE(std::regex_match(k, key)) << label;
      // If the label appears more than once, the last value wins.
      if (k == "traefik.enable") enabled = v == "true";
      std::smatch m;
      if (std::regex_match(k, m, std::regex(R"(traefik\.http\.routers\.([a-z0-9-]+)\.(.*))"))) {
        routed.insert(m[1]);
        if (m[2] == "entrypoints") {
          EXPECT_EQ(v, "websecure") << label;
        }
        if (m[2] == "tls") {
          EXPECT_EQ(v, "true") << label;
        }
        if (m[2] == "service") referenced.push_back(v);
        if (m[2] == "rule") {
          // A rule must be a single Host on one lowercase name under ".test", the form renderAsset
          // rewrites.
          EXPECT_TRUE(std::regex_match(v, std::regex(R"(Host\(`[a-z]+\.test`\))"))) << label;
        }
      }
      if (std::regex_match(k, m, std::regex(R"(traefik\.http\.services\.([a-z0-9-]+)\.(.*))"))) {
        definedServices.insert(m[1]);
        EXPECT_EQ(m[2], "loadbalancer.server.port");
        // std::stoi throws on a non-numeric value, which fails the test.
        int port = std::stoi(v);
        EXPECT_TRUE(port > 0 && port < 65536) << label;
      }
    }
    // Every service that carries labels must switch routing on.
    EXPECT_TRUE(enabled) << svc.first.as<std::string>() << " is routed but not enabled";
  }
  // Exactly these four routers, no more and no fewer.
  EXPECT_EQ(routed, (std::set<std::string>{"traefik", "store", "mail", "sms"}));
  EXPECT_EQ(referenced.size(), 4u) << "every router names its service";
  // Each service a router names must be defined by some label or be the built-in API.
  for (const auto& r : referenced) EXPECT_TRUE(definedServices.count(r)) << r;
}

}  // namespace
}  // namespace qv::compose
