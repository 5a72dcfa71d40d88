/*
 * Tests endpoint resolution against a throwaway Docker config directory. Each test writes
 * contexts, config.json and certificate files through the fixture and sets variables in the `env_`
 * map. It then calls resolveEndpoint with an environment built from that map, so the process's own
 * variables play no part. Table-driven tests copy the fixture's starting map and restore it before
 * every case, so one case's variables do not leak into the next. parseHost and contextDirName are
 * also checked directly.
 */
#include "docker/endpoint.hpp"

#include "base/files.hpp"
#include "base/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

namespace qv::docker {
namespace {

namespace fs = std::filesystem;

// A temporary Docker config directory with helpers to write contexts into its store.
class EndpointTest : public ::testing::Test {
 protected:
  // Every test gets its own temporary root. DOCKER_CONFIG points into that root, and HOME points
  // at a subdirectory that is not created here, so a fallback to $HOME/.docker finds only what a
  // test itself writes there.
  void SetUp() override {
    auto tmp = base::TempDir::make("qv-endpoint-");
    ASSERT_TRUE(tmp) << tmp.error().message();
    tmpDir_ = std::move(*tmp);
    root_ = tmpDir_.path();
    cfg_ = root_ + "/docker-config";
    fs::create_directories(cfg_);
    env_ = {{"DOCKER_CONFIG", cfg_}, {"HOME", root_ + "/home"}};
  }

  // The environment is rebuilt from `env_` on every call, so changes to `env_` between
  // resolveEndpoint calls take effect on the next call.
  Getenv getenv() const { return base::mapEnvironment(env_); }
  // Missing parent directories are made first because the context store paths are several levels
  // deep. The ASSERT ends only this helper on failure, not the calling test.
  void write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(base::write_file(path, text, 0644));
  }
  // Lays out a context as the resolver reads it: meta.json under
  // contexts/meta/<contextDirName(name)>, and TLS files under contexts/tls/<same>/docker/. `name`
  // and `docker_endpoint` are spliced into the JSON unescaped, so they must already be valid JSON
  // text.
  void addContext(const std::string& name, const std::string& docker_endpoint,
                  const std::vector<std::string>& tls_files = {}) {
    std::string hash = contextDirName(name);
    write(cfg_ + "/contexts/meta/" + hash + "/meta.json",
          R"({"Name":")" + name + R"(","Metadata":{},"Endpoints":{)" + docker_endpoint + "}}");
    // Each TLS file holds one byte; the tests only check whether a path is set.
    for (const auto& f : tls_files) write(cfg_ + "/contexts/tls/" + hash + "/docker/" + f, "x");
  }

  base::TempDir tmpDir_;
  std::string root_, cfg_;
  std::map<std::string, std::string> env_;
};

TEST_F(EndpointTest, ContextDirectoryIsTheSha256OfTheName) {
  EXPECT_EQ(contextDirName("desktop-linux"),
            "fe9c6bd7a66301f49ca9b6a70b217107cd1284598bfc254700c989b916da791e");
}

TEST_F(EndpointTest, HostURLForms) {
  struct Case {
    std::string host;
    bool tls;
    std::string scheme, path, address, port;
  };
  const Case cases[] = {
      {"unix:///run/x.sock", false, "unix", "/run/x.sock", "", ""},
      {"unix://", false, "unix", "/var/run/docker.sock", "", ""},
      {"tcp://10.0.0.5:2375", false, "tcp", "", "10.0.0.5", "2375"},
      {"tcp://docker.example", false, "tcp", "", "docker.example", "2375"},
      {"tcp://docker.example", true, "tcp", "", "docker.example", "2376"},
      {"127.0.0.1:4243", false, "tcp", "", "127.0.0.1", "4243"},
      {"tcp://[::1]:2375", false, "tcp", "", "::1", "2375"},
      {"tcp://:2375", false, "tcp", "", "localhost", "2375"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto ep = parseHost(c.host, c.tls);
    ASSERT_TRUE(ep) << ep.error().message();
    EXPECT_EQ(ep->scheme, c.scheme);
    EXPECT_EQ(ep->socket_path, c.path);
    EXPECT_EQ(ep->address, c.address);
    EXPECT_EQ(ep->port, c.port);
  }
  // A non-numeric port is rejected like an unsupported scheme.
  for (std::string bad :
       {"ssh://me@box", "npipe:////./pipe/docker_engine", "http://x:1", "tcp://host:port"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseHost(bad, false));
  }
}

// Which source wins, in the order the docker command line applies them.
TEST_F(EndpointTest, Precedence) {
  // Two contexts, with config.json naming "other", so that each case shows which source won by the
  // socket path it returns.
  addContext("live", R"("docker":{"Host":"unix:///ctx/live.sock","SkipTLSVerify":false})");
  addContext("other", R"("docker":{"Host":"unix:///ctx/other.sock","SkipTLSVerify":false})");
  write(cfg_ + "/config.json", R"({"auths":{},"currentContext":"other"})");

  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string want_host, want_context;
  };
  const Case cases[] = {
      {"DOCKER_HOST wins over DOCKER_CONTEXT and config",
       {{"DOCKER_HOST", "unix:///env.sock"}, {"DOCKER_CONTEXT", "live"}},
       "unix:///env.sock",
       "default"},
      {"empty DOCKER_HOST counts as unset",
       {{"DOCKER_HOST", ""}, {"DOCKER_CONTEXT", "live"}},
       "unix:///ctx/live.sock",
       "live"},
      {"DOCKER_CONTEXT wins over config",
       {{"DOCKER_CONTEXT", "live"}},
       "unix:///ctx/live.sock",
       "live"},
      {"config's current context", {}, "unix:///ctx/other.sock", "other"},
      {"DOCKER_CONTEXT=default ignores config",
       {{"DOCKER_CONTEXT", "default"}},
       "unix:///var/run/docker.sock",
       "default"},
  };
  // Each case starts from the fixture's environment plus only its own variables.
  auto base_env = env_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_ = base_env;
    for (const auto& [k, v] : c.env) env_[k] = v;
    auto ep = resolveEndpoint(getenv());
    ASSERT_TRUE(ep) << ep.error().message();
    EXPECT_EQ(ep->host, c.want_host);
    EXPECT_EQ(ep->context, c.want_context);
  }
}

// The config directory exists but is empty: no config.json and no contexts.
TEST_F(EndpointTest, NoConfigAtAllGivesTheDefaultSocket) {
  auto ep = resolveEndpoint(getenv());
  ASSERT_TRUE(ep) << ep.error().message();
  EXPECT_EQ(ep->scheme, "unix");
  EXPECT_EQ(ep->socket_path, "/var/run/docker.sock");
}

TEST_F(EndpointTest, DesktopOnMacOS) {
  // Docker Desktop sets the current context "desktop-linux" to the per-user socket.
  addContext(
      "desktop-linux",
      R"("docker":{"Host":"unix:///Users/me/.docker/run/docker.sock","SkipTLSVerify":false})");
  write(cfg_ + "/config.json", R"({"currentContext":"desktop-linux"})");
  auto ep = resolveEndpoint(getenv());
  ASSERT_TRUE(ep) << ep.error().message();
  EXPECT_EQ(ep->socket_path, "/Users/me/.docker/run/docker.sock");
  EXPECT_FALSE(ep->tls);

  // Without any context and without /var/run/docker.sock, the per-user socket is found.
  if (fs::exists("/var/run/docker.sock")) GTEST_SKIP() << "this machine has /var/run/docker.sock";
  // With DOCKER_CONFIG gone, the config directory becomes $HOME/.docker. An empty file at
  // run/docker.sock there is enough for it to be chosen, so the check is by existence.
  fs::remove(cfg_ + "/config.json");
  write(root_ + "/home/.docker/run/docker.sock", "");
  env_.erase("DOCKER_CONFIG");
  ep = resolveEndpoint(getenv());
  ASSERT_TRUE(ep) << ep.error().message();
  EXPECT_EQ(ep->socket_path, root_ + "/home/.docker/run/docker.sock");
}

// Summed up, TLS is on when the context has TLS files or skips verification. A client certificate
// needs both cert.pem and key.pem, and a unix socket never uses TLS.
TEST_F(EndpointTest, ContextTLS) {
  struct Case {
    std::string name, endpoint;
    std::vector<std::string> files;
    bool tls, verify;
    bool ca, cert;
  };
  const Case cases[] = {
      {"all files",
       R"("docker":{"Host":"tcp://h:2376","SkipTLSVerify":false})",
       {"ca.pem", "cert.pem", "key.pem"},
       true,
       true,
       true,
       true},
      {"skip verify, no files",
       R"("docker":{"Host":"tcp://h:2376","SkipTLSVerify":true})",
       {},
       true,
       false,
       false,
       false},
      {"no files, no skip: plain",
       R"("docker":{"Host":"tcp://h:2375","SkipTLSVerify":false})",
       {},
       false,
       false,
       false,
       false},
      {"cert without key: no client cert",
       R"("docker":{"Host":"tcp://h:2376"})",
       {"ca.pem", "cert.pem"},
       true,
       true,
       true,
       false},
      {"unix never uses TLS",
       R"("docker":{"Host":"unix:///s.sock","SkipTLSVerify":true})",
       {"ca.pem"},
       false,
       false,
       false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The index in `cases` gives each case its own context name (ctx-0, ctx-1, …). The store
    // accumulates across iterations, so reusing a name would let an earlier case's TLS files carry
    // over.
    std::string ctx = "ctx-" + std::to_string(&c - cases);
    addContext(ctx, c.endpoint, c.files);
    env_["DOCKER_CONTEXT"] = ctx;
    auto ep = resolveEndpoint(getenv());
    ASSERT_TRUE(ep) << ep.error().message();
    EXPECT_EQ(ep->tls, c.tls);
    EXPECT_EQ(ep->tls_verify, c.verify);
    EXPECT_EQ(!ep->ca_file.empty(), c.ca);
    EXPECT_EQ(!ep->cert_file.empty(), c.cert);
    EXPECT_EQ(!ep->key_file.empty(), c.cert);
  }
}

TEST_F(EndpointTest, EnvironmentTLS) {
  std::string certs = root_ + "/certs";
  write(certs + "/ca.pem", "x");
  write(certs + "/cert.pem", "x");
  write(certs + "/key.pem", "x");
  write(cfg_ + "/ca.pem", "x");

  env_["DOCKER_TLS_VERIFY"] = "1";
  auto ep = resolveEndpoint(getenv());
  ASSERT_TRUE(ep) << ep.error().message();
  EXPECT_EQ(ep->host, "tcp://localhost:2376");
  EXPECT_TRUE(ep->tls && ep->tls_verify);
  EXPECT_EQ(ep->ca_file, cfg_ + "/ca.pem");  // DOCKER_CERT_PATH defaults to the config dir
  EXPECT_EQ(ep->cert_file, "");

  // No port is given, so TLS being on yields 2376. The certificates then come from
  // DOCKER_CERT_PATH instead of the config directory.
  env_["DOCKER_HOST"] = "tcp://engine.internal";
  env_["DOCKER_CERT_PATH"] = certs;
  ep = resolveEndpoint(getenv());
  ASSERT_TRUE(ep) << ep.error().message();
  EXPECT_EQ(ep->port, "2376");
  EXPECT_EQ(ep->cert_file, certs + "/cert.pem");
  EXPECT_EQ(ep->key_file, certs + "/key.pem");

  // DOCKER_TLS alone: TLS without verification; "0" still counts as set.
  env_.erase("DOCKER_TLS_VERIFY");
  env_["DOCKER_TLS"] = "0";
  ep = resolveEndpoint(getenv());
  ASSERT_TRUE(ep) << ep.error().message();
  EXPECT_TRUE(ep->tls);
  EXPECT_FALSE(ep->tls_verify);

  // TLS settings of the environment do not reach a named context.
  addContext("plain", R"("docker":{"Host":"tcp://h:2375"})");
  env_.erase("DOCKER_HOST");
  env_["DOCKER_CONTEXT"] = "plain";
  ep = resolveEndpoint(getenv());
  ASSERT_TRUE(ep) << ep.error().message();
  EXPECT_FALSE(ep->tls);

  // With TLS on, a missing ca.pem is an error.
  env_.erase("DOCKER_CONTEXT");
  env_["DOCKER_CERT_PATH"] = root_ + "/nowhere";
  ep = resolveEndpoint(getenv());
  ASSERT_FALSE(ep);
  EXPECT_NE(ep.error().message().find("could not read CA certificate"), std::string::npos);
}

// Messages are compared in full, including the quoting of the context name and the path of the
// missing meta.json.
TEST_F(EndpointTest, Errors) {
  addContext("no-docker", R"("kubernetes":{})");
  addContext("remote", R"("docker":{"Host":"ssh://me@box"})");
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  };
  const Case cases[] = {
      {{{"DOCKER_CONTEXT", "nope"}},
       "context \"nope\": context not found: open " + cfg_ + "/contexts/meta/" +
           contextDirName("nope") + "/meta.json: no such file or directory"},
      {{{"DOCKER_CONTEXT", "no-docker"}},
       "context \"no-docker\": cannot find docker endpoint in context"},
      {{{"DOCKER_CONTEXT", "remote"}},
       "context \"remote\": unsupported Docker endpoint \"ssh://me@box\": ssh:// connections are "
       "not supported"},
      {{{"DOCKER_HOST", "fd://"}},
       "unsupported Docker endpoint \"fd://\": fd:// connections are not supported"},
  };
  auto base_env = env_;
  for (const auto& c : cases) {
    env_ = base_env;
    for (const auto& [k, v] : c.env) env_[k] = v;
    auto ep = resolveEndpoint(getenv());
    ASSERT_FALSE(ep) << c.want;
    EXPECT_EQ(ep.error().message(), c.want);
  }
  // A named context missing from a config file's currentContext is an error too, not a fallback.
  env_ = base_env;
  write(cfg_ + "/config.json", R"({"currentContext":"gone"})");
  auto ep = resolveEndpoint(getenv());
  ASSERT_FALSE(ep);
  EXPECT_TRUE(ep.error().is(base::Errc::not_found));
}

// The version is passed through as given, with a unix host set so that no context or TLS lookup is
// involved.
TEST_F(EndpointTest, ApiVersionFromEnvironment) {
  env_["DOCKER_API_VERSION"] = "1.40";
  env_["DOCKER_HOST"] = "unix:///x.sock";
  auto ep = resolveEndpoint(getenv());
  ASSERT_TRUE(ep);
  EXPECT_EQ(ep->api_version, "1.40");
}

}  // namespace
}  // namespace qv::docker
