// The Engine API client against the private test engine: container listing by label, exec with
// and without a terminal, input with half-close, exit codes, errors, cancellation, and the TCP
// and TLS transports through a socat relay in front of the engine's socket.

#include "base/process.hpp"
#include "docker/client.hpp"
#include "docker/exec.hpp"
#include "tests/support/net.hpp"
#include "tests/support/run_qv.hpp"
#include "tests/support/stack.hpp"
#include "tests/support/text.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <thread>

namespace {

using qv::docker::Client;
using qv::docker::ExecConfig;
using qv::testing::freePort;
using qv::testing::runProgram;
using qv::testing::TempDir;
using qv::testing::trimmed;

// Returns an empty string when DOCKER_HOST is unset; the suite setup, teardown and each test treat
// that empty result as "no engine" and do nothing or skip.
std::string dockerHost() {
  const char* h = std::getenv("DOCKER_HOST");
  return h ? h : "";
}

// Prepends "docker" and runs the command, returning its trimmed stdout (for example the container
// ID printed by "run -d"). The exit check uses EXPECT, not ASSERT, so a failure is reported but
// suite setup carries on; args must be non-empty because args[0] names the failing subcommand.
std::string runDocker(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"docker"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = runProgram(argv);
  EXPECT_EQ(r.code, 0) << "docker " << args[0] << ": " << r.err;
  return trimmed(r.out);
}

// socat relaying a loopback TCP port to the engine's unix socket; stopped by its pid.
class Relay {
 public:
  // The child execs socat in place of itself; if exec fails it leaves through _exit(127), so it
  // never returns into the test process. A failed fork leaves pid_ at -1. Nothing here waits for
  // socat to start listening, so callers poll the port before connecting.
  Relay(const std::string& listen, const std::string& socket_path) {
    pid_ = ::fork();
    if (pid_ == 0) {
      std::string target = "UNIX-CONNECT:" + socket_path;
      // -t 30: after one direction ends (a half-close), keep relaying the other one.
      ::execlp("socat", "socat", "-t", "30", listen.c_str(), target.c_str(), nullptr);
      ::_exit(127);
    }
  }
  // SIGTERM stops socat and waitpid reaps it, so no zombie outlives the relay; the pid_ > 0 guard
  // skips both when fork failed.
  ~Relay() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

// Suite-level setup builds one network and three containers that every test shares. Each is named
// tag_-role and labelled qvtest.client=tag_, so the tests filter for this run's containers only.
class DockerClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (dockerHost().empty()) return;
    // A random suffix keeps concurrent runs and leftovers from earlier runs from colliding, e.g.
    // "qvtest-client-123456789".
    std::mt19937_64 rng(std::random_device{}());
    tag_ = "qvtest-client-" + std::to_string(rng() % 1000000000);
    image_ = qv::testing::shellImage();
    // With no usable image the suite creates nothing; SetUp then reports the missing peer for
    // every test.
    if (image_.empty()) return;
    runDocker({"network", "create", tag_});
    // With start true this runs "docker run -d"; with start false it runs "docker create", which
    // leaves the container in the created state. Extra options go before the image, and "600" is
    // the argument to the sleep entry point, which keeps running containers alive for ten minutes.
    auto run = [&](const std::string& role, std::vector<std::string> extra, bool start) {
      std::vector<std::string> args = {start ? "run" : "create"};
      if (start) args.push_back("-d");
      args.insert(args.end(), {"--name", tag_ + "-" + role, "--label", "qvtest.client=" + tag_,
                               "--label", "qvtest.role=" + role, "--network", tag_});
      args.insert(args.end(), extra.begin(), extra.end());
      args.insert(args.end(), {"--entrypoint", "sleep", image_, "600"});
      return runDocker(args);
    };
    // a's check always passes, so it becomes healthy. b's always fails and one retry is allowed,
    // so it turns unhealthy after a single failed check. "stopped" is never started.
    run("a", {"--health-cmd", "true", "--health-interval", "1s"}, true);
    run("b", {"--health-cmd", "false", "--health-interval", "1s", "--health-retries", "1"}, true);
    run("stopped", {}, false);
  }
  // "ps -aq" also finds the non-running container. rm starts with three fixed words, so a size
  // above 3 means at least one ID was found. The network is removed last, after the containers
  // attached to it.
  static void TearDownTestSuite() {
    if (tag_.empty() || dockerHost().empty()) return;
    auto ids = runProgram({"docker", "ps", "-aq", "--filter", "label=qvtest.client=" + tag_});
    std::vector<std::string> rm = {"docker", "rm", "-f"};
    std::istringstream in(ids.out);
    for (std::string id; in >> id;) rm.push_back(id);
    if (rm.size() > 3) runProgram(rm);
    runProgram({"docker", "network", "rm", tag_});
  }

  // Each test gets a fresh client built from the process environment; client_ is optional because
  // a Client exists only once fromEnvironment has succeeded.
  void SetUp() override {
    if (dockerHost().empty()) QV_PEER_MISSING("DOCKER_HOST is not set (start scripts/test-engine)");
    if (image_.empty()) QV_PEER_MISSING("none of the test images is present in the engine");
    auto c = Client::fromEnvironment(qv::base::processEnvironment());
    ASSERT_TRUE(c) << c.error().message();
    client_.emplace(std::move(*c));
  }

  std::string container(const std::string& role) { return tag_ + "-" + role; }

  static std::string tag_, image_;
  std::optional<Client> client_;
};
std::string DockerClient::tag_;
std::string DockerClient::image_;

TEST_F(DockerClient, NegotiatesTheVersion) {
  auto v = client_->apiVersion();
  ASSERT_TRUE(v) << v.error().message();
  auto daemon = runDocker({"version", "--format", "{{.Server.APIVersion}}"});
  // The lower of the engine's maximum and ours (both are 1.x).
  int daemon_minor = std::atoi(daemon.substr(daemon.find('.') + 1).c_str());
  EXPECT_EQ(*v, daemon_minor >= 52 ? std::string("1.52") : daemon);

  // DOCKER_API_VERSION is used as is.
  auto ep = client_->endpoint();
  // A pinned version skips negotiation, and a listing must still succeed at that older version.
  ep.api_version = "1.40";
  Client pinned(ep);
  auto pv = pinned.apiVersion();
  ASSERT_TRUE(pv);
  EXPECT_EQ(*pv, "1.40");
  EXPECT_TRUE(pinned.listContainers({}));
}

TEST_F(DockerClient, ListsByLabels) {
  // Sorting makes the comparisons independent of the engine's listing order; on an error the list
  // comes back empty after a failed expectation.
  auto names = [&](qv::docker::ListOptions o) {
    auto list = client_->listContainers(o);
    EXPECT_TRUE(list) << list.error().message();
    std::vector<std::string> out;
    if (list) {
      for (const auto& c : *list) out.push_back(c.name());
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  std::string mine = "qvtest.client=" + tag_;
  // The first option selects all containers rather than only running ones. Several labels must all
  // match: mine plus role=stopped gives only "stopped", and nothing when stopped containers are
  // excluded.
  EXPECT_EQ(names({false, {mine}}), (std::vector<std::string>{container("a"), container("b")}));
  EXPECT_EQ(names({true, {mine}}),
            (std::vector<std::string>{container("a"), container("b"), container("stopped")}));
  EXPECT_EQ(names({true, {mine, "qvtest.role=stopped"}}),
            (std::vector<std::string>{container("stopped")}));
  EXPECT_EQ(names({false, {mine, "qvtest.role=stopped"}}), std::vector<std::string>{});
  // A key without a value matches any value, so other runs' containers may appear too; hence at
  // least 3, not exactly 3.
  EXPECT_EQ(names({true, {"qvtest.client"}}).size() >= 3, true);
  EXPECT_EQ(names({true, {mine, "qvtest.role=nobody"}}), std::vector<std::string>{});

  // The fields callers read, health included once the checks have run.
  qv::docker::Container a, b;
  // Polls for up to 100 × 200 ms = 20 s, enough for health checks that run every second.
  for (int i = 0; i < 100; ++i) {
    auto list = client_->listContainers({true, {mine}});
    ASSERT_TRUE(list);
    for (const auto& c : *list) {
      if (c.name() == container("a")) a = c;
      if (c.name() == container("b")) b = c;
    }
    if (a.health == "healthy" && b.health == "unhealthy") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(a.health, "healthy");
  EXPECT_EQ(b.health, "unhealthy");
  EXPECT_EQ(a.state, "running");
  // 64 characters is the full ID, not the 12-character short form.
  EXPECT_EQ(a.id.size(), 64u);
  EXPECT_EQ(a.label("qvtest.role"), "a");
  // The containers were created on the test network only.
  EXPECT_EQ(a.networks, std::vector<std::string>{tag_});
}

TEST_F(DockerClient, ExecWithoutTerminal) {
  struct Case {
    std::string name;
    std::vector<std::string> cmd;
    std::optional<std::string> input;
    std::string out, err;
    int code;
  };
  // 200000 bytes, far more than one stream frame, so both directions are split across many frames.
  std::string big(200000, 'q');
  const Case cases[] = {
      {"stdin, half-close, stderr apart, exit code",
       {"sh", "-c", "cat; echo to-stderr >&2; exit 3"},
       "hello from stdin\n",
       "hello from stdin\n",
       "to-stderr\n",
       3},
      {"no stdin", {"sh", "-c", "echo out; echo err >&2"}, std::nullopt, "out\n", "err\n", 0},
      {"large input and output in many frames", {"cat"}, big, big, "", 0},
      {"output after the input ended",
       {"sh", "-c", "cat >/dev/null; sleep 1; echo late"},
       "x",
       "late\n",
       "",
       0},
      {"non-zero without output", {"false"}, std::nullopt, "", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExecConfig cfg;
    cfg.cmd = c.cmd;
    auto r = qv::docker::runExec(*client_, container("a"), cfg, c.input);
    ASSERT_TRUE(r) << r.error().message();
    // Sizes are compared first so a mismatch in the large case reports lengths; the content check
    // then prints at most 200 characters.
    EXPECT_EQ(r->out.size(), c.out.size());
    EXPECT_TRUE(r->out == c.out) << r->out.substr(0, 200);
    EXPECT_EQ(r->err, c.err);
    EXPECT_EQ(r->exit_code, c.code);
  }
}

// Starting a missing binary still counts as a successful exec: the engine's message may arrive on
// either stream, and only a non-zero exit code is required.
TEST_F(DockerClient, CommandNotFoundReportsTheEnginesText) {
  ExecConfig cfg;
  cfg.cmd = {"no-such-binary"};
  auto r = qv::docker::runExec(*client_, container("a"), cfg, std::nullopt);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_NE((r->out + r->err).find("no-such-binary"), std::string::npos) << r->out;
  EXPECT_NE(r->exit_code, 0);
}

TEST_F(DockerClient, ExecWithTerminal) {
  // No input: the stream ends when the program ends.
  ExecConfig cfg;
  cfg.cmd = {"sh", "-c", "echo hi; echo there >&2; exit 4"};
  cfg.tty = true;
  auto r = qv::docker::runExec(*client_, container("a"), cfg, std::nullopt);
  ASSERT_TRUE(r) << r.error().message();
  // With a terminal, stderr joins the single output stream and the line discipline turns each "\n"
  // into "\r\n".
  EXPECT_EQ(r->out, "hi\r\nthere\r\n");  // one terminal stream, line discipline applied
  EXPECT_EQ(r->err, "");
  EXPECT_EQ(r->exit_code, 4);

  // Interactive: input pumped from a pipe on a second thread, ended with Ctrl-D as a user does.
  ExecConfig tty;
  tty.cmd = {"cat"};
  tty.tty = true;
  tty.attach_stdin = true;
  auto id = client_->createExec(container("a"), tty);
  ASSERT_TRUE(id) << id.error().message();
  auto conn = client_->startExec(*id, true);
  ASSERT_TRUE(conn) << conn.error().message();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string out;
  {
    // Writing the line and closing the write end gives the pump end of input; send_eot then sends
    // Ctrl-D so cat in the terminal finishes. The terminal echo plus cat's copy yields "typed
    // line\r\n" twice, 12 + 12 = 24 characters.
    qv::docker::InputPump pump(*conn, fds[0], qv::docker::InputPump::AtEnd::send_eot);
    ASSERT_EQ(::write(fds[1], "typed line\n", 11), 11);
    ::close(fds[1]);
    auto copied = qv::docker::copyOutput(*conn, {[&](std::string_view s) { out.append(s); }, {}});
    ASSERT_TRUE(copied) << copied.error().message();
  }
  ::close(fds[0]);
  EXPECT_EQ(out.substr(0, 24), "typed line\r\ntyped line\r\n");
  // The exit code is fetched after the output stream has ended.
  auto code = qv::docker::waitExitCode(*client_, *id);
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_EQ(*code, 0);

  // A pump whose input never ends is stopped by its destructor without hanging.
  auto id2 = client_->createExec(
      container("a"), ExecConfig{{"sh", "-c", "exit 0"}, true, true, true, true, {}, "", ""});
  ASSERT_TRUE(id2);
  auto conn2 = client_->startExec(*id2, true);
  ASSERT_TRUE(conn2);
  ASSERT_EQ(::pipe(fds), 0);
  {
    qv::docker::InputPump pump(*conn2, fds[0], qv::docker::InputPump::AtEnd::close_write);
    // Output ends as soon as sh exits, even though the pump is still waiting on the pipe.
    ASSERT_TRUE(qv::docker::copyOutput(*conn2, {}));
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST_F(DockerClient, EngineErrors) {
  ExecConfig cfg;
  cfg.cmd = {"true"};
  // The message must match the engine's text exactly and carry the not_found code.
  auto missing = client_->createExec(tag_ + "-nope", cfg);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "Error response from daemon: No such container: " + tag_ + "-nope");
  EXPECT_TRUE(missing.error().is(qv::base::Errc::not_found));

  auto stopped = client_->createExec(container("stopped"), cfg);
  ASSERT_FALSE(stopped);
  EXPECT_NE(stopped.error().message().find("is not running"), std::string::npos)
      << stopped.error().message();

  auto start = client_->startExec("no-such-exec", false);
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().message(),
            "Error response from daemon: No such exec instance: no-such-exec");

  // Nothing listens at this path, so the connection failure itself is what gets reported.
  Client nowhere(*qv::docker::parseHost("unix:///nonexistent/docker.sock", false));
  auto list = nowhere.listContainers({});
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(),
            "Cannot connect to the Docker daemon at unix:///nonexistent/docker.sock. Is the docker "
            "daemon running?");
}

TEST_F(DockerClient, StopEndsABlockedRead) {
  ExecConfig cfg;
  // sleep 30 keeps the read blocked; the stop arrives after 300 ms, and the result must be
  // "cancelled" well before the command could finish.
  cfg.cmd = {"sleep", "30"};
  auto id = client_->createExec(container("a"), cfg);
  ASSERT_TRUE(id);
  auto conn = client_->startExec(*id, false);
  ASSERT_TRUE(conn);
  std::stop_source source;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    source.request_stop();
  });
  auto began = std::chrono::steady_clock::now();
  auto r = qv::docker::copyOutput(*conn, {}, source.get_token());
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(qv::base::Errc::cancelled)) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
}

TEST_F(DockerClient, ContextFromTheConfigDirectory) {
  TempDir dir;
  std::string sock = dockerHost().substr(std::string("unix://").size());
  // meta.json points the "private" context at the same socket, and config.json selects that
  // context.
  std::string meta =
      dir.path() + "/contexts/meta/" + qv::docker::contextDirName("private") + "/meta.json";
  std::filesystem::create_directories(std::filesystem::path(meta).parent_path());
  qv::testing::writeFile(
      meta, R"({"Name":"private","Metadata":{},"Endpoints":{"docker":{"Host":"unix://)" + sock +
                R"(","SkipTLSVerify":false}}})");
  qv::testing::writeFile(dir.path() + "/config.json", R"({"currentContext":"private"})");
  // The environment holds only DOCKER_CONFIG and HOME and no DOCKER_HOST, so the endpoint can only
  // come from the context.
  std::map<std::string, std::string> env = {{"DOCKER_CONFIG", dir.path()}, {"HOME", dir.path()}};
  auto ep = qv::docker::resolveEndpoint([&](const std::string& k) -> std::optional<std::string> {
    auto it = env.find(k);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  ASSERT_TRUE(ep) << ep.error().message();
  Client c(*ep);
  auto list = c.listContainers({false, {"qvtest.client=" + tag_}});
  ASSERT_TRUE(list) << list.error().message();
  // Only the running containers a and b match.
  EXPECT_EQ(list->size(), 2u);
}

// The same calls over plain TCP and over TLS with client certificates; socat relays to the
// engine's socket.
TEST_F(DockerClient, TcpAndTlsTransports) {
  if (!dockerHost().starts_with("unix://")) GTEST_SKIP() << "the relay needs the engine's socket";
  if (qv::base::find_executable("socat", qv::base::processEnvironment()).empty())
    QV_PEER_MISSING("socat is not installed");
  std::string sock = dockerHost().substr(7);
  TempDir dir;
  // Runs openssl inside the temp directory so the relative file names land there; the ASSERT
  // returns only from this lambda.
  auto openssl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    qv::testing::RunOptions o;
    o.dir = dir.path();
    auto r = runProgram(args, o);
    ASSERT_EQ(r.code, 0) << r.err;
  };
  auto key = std::vector<std::string>{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                      "-nodes"};
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  qv::testing::writeFile(dir.file("server.ext"), "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
  qv::testing::writeFile(dir.file("client.ext"), "extendedKeyUsage=clientAuth\n");
  // Two self-signed one-day authorities are made; "otherca" is used only for the refusal check.
  for (const char* ca : {"ca", "otherca"}) {
    openssl(with({"req", "-x509", "-days", "1", "-subj", std::string("/CN=") + ca, "-keyout",
                  std::string(ca) + "-key.pem", "-out", std::string(ca) + ".pem"},
                 key));
  }
  // The server and client keys each get a CSR that "ca" signs, with the matching extension file
  // applied.
  for (const char* who : {"server", "client"}) {
    std::string w = who;
    openssl(with({"req", "-subj", "/CN=" + w, "-keyout", w + "-key.pem", "-out", w + ".csr"}, key));
    openssl({"x509", "-req", "-days", "1", "-in", w + ".csr", "-CA", "ca.pem", "-CAkey",
             "ca-key.pem", "-CAcreateserial", "-extfile", w + ".ext", "-out", w + ".pem"});
  }

  // Runs the same list and exec over the given endpoint. The exec shows that stdin arrives, that
  // the half-close passes through the relay so cat ends, that stderr written after end of input
  // still arrives, and that exit code 5 is reported.
  auto exercise = [&](const qv::docker::Endpoint& ep) {
    Client c(ep);
    auto list = c.listContainers({false, {"qvtest.client=" + tag_}});
    ASSERT_TRUE(list) << list.error().message();
    EXPECT_EQ(list->size(), 2u);
    ExecConfig cfg;
    cfg.cmd = {"sh", "-c", "cat; sleep 1; echo after-eof >&2; exit 5"};
    // A lost end of input would leave cat waiting; the stop bounds the wait.
    std::stop_source bound;
    // Requests a stop after at most 200 × 100 ms = 20 s. request_stop ends the loop early once
    // runExec returns, and the jthread joins when it goes out of scope.
    std::jthread timer([&](std::stop_token done) {
      for (int i = 0; i < 200 && !done.stop_requested(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      bound.request_stop();
    });
    auto r = qv::docker::runExec(c, container("a"), cfg, std::string("over the wire\n"),
                                 bound.get_token());
    timer.request_stop();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->out, "over the wire\n");
    EXPECT_EQ(r->err, "after-eof\n");
    EXPECT_EQ(r->exit_code, 5);
  };
  // Tries to connect for up to 50 × 100 ms = 5 s and returns quietly on timeout, leaving the
  // following calls to fail.
  auto waitForPort = [](int port) {
    for (int i = 0; i < 50; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
      ::close(fd);
      if (ok) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  };

  {
    SCOPED_TRACE("tcp");
    int port = freePort();
    // "fork" makes socat handle each accepted connection in a child, so more than one connection
    // can be served; it listens on loopback only.
    Relay relay("TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork", sock);
    waitForPort(port);
    auto ep = qv::docker::parseHost("tcp://127.0.0.1:" + std::to_string(port), false);
    ASSERT_TRUE(ep);
    exercise(*ep);
  }
  {
    SCOPED_TRACE("tls");
    int port = freePort();
    // verify=1 together with cafile makes socat demand a client certificate signed by ca.pem.
    Relay relay("OPENSSL-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork,cert=" +
                    dir.file("server.pem") + ",key=" + dir.file("server-key.pem") +
                    ",cafile=" + dir.file("ca.pem") + ",verify=1",
                sock);
    waitForPort(port);
    // "localhost" matches the DNS name in the server certificate's subjectAltName.
    auto ep = qv::docker::parseHost("tcp://localhost:" + std::to_string(port), true);
    ASSERT_TRUE(ep);
    ep->tls = true;
    ep->tls_verify = true;
    ep->ca_file = dir.file("ca.pem");
    ep->cert_file = dir.file("client.pem");
    ep->key_file = dir.file("client-key.pem");
    exercise(*ep);

    // A server certificate from another authority is refused.
    auto wrong = *ep;
    // With the other authority as CA, the server's certificate cannot be verified, so the
    // handshake must fail.
    wrong.ca_file = dir.file("otherca.pem");
    auto refused = Client(wrong).listContainers({});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("TLS handshake"), std::string::npos)
        << refused.error().message();
  }
}

}  // namespace
