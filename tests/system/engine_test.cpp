// Self-check of the private test engine (scripts/test-engine): it answers over DOCKER_HOST, has
// Compose v2, holds an image for every stack service named by the test override, and its
// PostgreSQL image keeps the official image's contract that the program and its tests rely on.
// A failure here explains failures of every other system test.

#include "tests/support/run_qv.hpp"
#include "tests/support/text.hpp"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using qv::testing::runProgram;
using qv::testing::RunResult;
using qv::testing::TempDir;
using qv::testing::trimmed;

const char* const kHowToStart = "run 'scripts/test-engine start' and source the file it names";

// The engine's socket from DOCKER_HOST; empty when unset. Only unix sockets are checked here: the
// test engine listens on nothing else.
std::string engineSocket(std::string* why) {
  const char* host = std::getenv("DOCKER_HOST");
  if (host == nullptr || *host == '\0') {
    *why = std::string("DOCKER_HOST is not set; ") + kHowToStart;
    return "";
  }
  const std::string h = host;
  if (h.rfind("unix://", 0) != 0) {
    *why = "DOCKER_HOST " + h + " is not the test engine's unix socket; " + kHowToStart;
    return "";
  }
  return h.substr(7);
}

struct HttpReply {
  int status = 0;
  std::string body;
};

// One HTTP/1.0 GET on the engine's socket, read to the end; status 0 when the socket is unusable.
HttpReply engineGet(const std::string& socketPath, const std::string& target, std::string* why) {
  HttpReply reply;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof(addr.sun_path)) {
    *why = "socket path too long: " + socketPath;
    return reply;
  }
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    *why = "connect " + socketPath + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return reply;
  }
  const std::string request = "GET " + target + " HTTP/1.0\r\nHost: docker\r\n\r\n";
  std::string raw;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) raw.append(buf, n);
  }
  ::close(fd);
  // "HTTP/1.x NNN reason\r\n...headers...\r\n\r\nbody"
  const auto headerEnd = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.", 0) != 0 || raw.size() < 12 || headerEnd == std::string::npos) {
    *why = "no HTTP reply from " + socketPath + " for " + target;
    return reply;
  }
  reply.status = std::atoi(raw.substr(9, 3).c_str());
  reply.body = raw.substr(headerEnd + 4);
  return reply;
}

std::string sourceFile(const std::string& relative) {
  return std::string(QV_SOURCE_DIR) + "/" + relative;
}

TEST(TestEngine, AnswersPingOverDockerHost) {
  std::string why;
  const std::string sock = engineSocket(&why);
  if (sock.empty()) QV_PEER_MISSING(why);
  const HttpReply ping = engineGet(sock, "/_ping", &why);
  ASSERT_EQ(ping.status, 200) << why;
  EXPECT_EQ(ping.body, "OK");
}

// The docker CLI finds Compose v2 through DOCKER_CONFIG (the engine's plugin directory); the
// program drives Compose only in that form.
TEST(TestEngine, ComposeV2IsAvailable) {
  std::string why;
  if (engineSocket(&why).empty()) QV_PEER_MISSING(why);
  const RunResult r = runProgram({"docker", "compose", "version", "--short"});
  ASSERT_EQ(r.code, 0) << describe(r);
  std::string version = trimmed(r.out);
  if (!version.empty() && version[0] == 'v') version.erase(0, 1);
  EXPECT_GE(std::atoi(version.c_str()), 2) << "Compose version " << version;
}

// Every service of the stack file is redirected by the test override to an image the engine
// holds, except the SMS sink, whose image tallix:local qv builds itself from a local builder
// image; a service added to the stack without a local image would otherwise be pulled, and no
// registry is reachable.
TEST(TestEngine, OverrideGivesEveryStackServiceAPresentImage) {
  std::string why;
  const std::string sock = engineSocket(&why);
  if (sock.empty()) QV_PEER_MISSING(why);

  YAML::Node stack;
  YAML::Node override;
  try {
    stack = YAML::LoadFile(sourceFile("assets/stack/compose.yml"));
    override = YAML::LoadFile(sourceFile("tests/support/fixtures/compose.local.yml"));
  } catch (const YAML::Exception& e) {
    FAIL() << "reading the stack file or the test override: " << e.what();
  }
  std::set<std::string> stackServices;
  for (const auto& s : stack["services"]) {
    const std::string name = s.first.as<std::string>();
    if (s.second["image"] && s.second["image"].as<std::string>() == "tallix:local") continue;
    stackServices.insert(name);
  }
  std::set<std::string> overridden;
  for (const auto& s : override["services"]) {
    const std::string name = s.first.as<std::string>();
    overridden.insert(name);
    ASSERT_TRUE(s.second["image"]) << "service " << name << " has no image in the override";
    const std::string image = s.second["image"].as<std::string>();
    const HttpReply inspect = engineGet(sock, "/images/" + image + "/json", &why);
    EXPECT_EQ(inspect.status, 200) << "image " << image << " of service " << name
                                   << " is not in the engine; " << kHowToStart << " " << why;
  }
  EXPECT_EQ(overridden, stackServices);
}

// A container of the PostgreSQL image, removed when the test ends.
class PgContainer {
 public:
  explicit PgContainer(std::string name) : name_(std::move(name)) { remove(); }
  ~PgContainer() { remove(); }
  const std::string& name() const { return name_; }
  RunResult exec(const std::vector<std::string>& argv) const {
    std::vector<std::string> full = {"docker", "exec", name_};
    full.insert(full.end(), argv.begin(), argv.end());
    return runProgram(full);
  }
  void remove() const { runProgram({"docker", "rm", "-f", "-v", name_}); }

 private:
  std::string name_;
};

RunResult runPostgres(const std::string& name, const std::string& dataDir,
                      const std::vector<std::string>& env) {
  std::vector<std::string> argv = {
      "docker", "run", "-d", "--name", name, "-v", dataDir + ":/var/lib/postgresql"};
  for (const auto& e : env) {
    argv.push_back("-e");
    argv.push_back(e);
  }
  argv.push_back("qv-test/postgres:15");
  return runProgram(argv);
}

// Waits until the server accepts connections on its usual socket, or the container has ended.
bool waitReady(const PgContainer& c) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  while (std::chrono::steady_clock::now() < deadline) {
    if (c.exec({"pg_isready", "-U", "qv"}).code == 0) return true;
    const RunResult running =
        runProgram({"docker", "inspect", "--format", "{{.State.Running}}", c.name()});
    if (trimmed(running.out) != "true") return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return false;
}

// What the stack and the database tools rely on: first start creates the user, password and
// database in the mounted directory; the socket trusts every role without a password; TCP asks
// for a scram-sha-256 password; a second container on the same directory keeps the data and
// needs no password; an empty directory without a password is refused.
TEST(TestEngine, PostgresImageKeepsTheOfficialContract) {
  std::string why;
  if (engineSocket(&why).empty()) QV_PEER_MISSING(why);
  TempDir tmp;
  const std::string data = tmp.file("pg");
  std::filesystem::create_directories(data);
  const std::string name = "qv-engine-test-pg-" + std::to_string(::getpid());

  {
    PgContainer c(name);
    const RunResult started = runPostgres(
        name, data, {"POSTGRES_USER=qv", "POSTGRES_PASSWORD=s3cret pw", "POSTGRES_DB=appdb"});
    ASSERT_EQ(started.code, 0) << describe(started);
    ASSERT_TRUE(waitReady(c)) << describe(runProgram({"docker", "logs", name}));
    // The ready server is the real one, listening on TCP, not the set-up server.
    const RunResult tcpReady = c.exec({"pg_isready", "-h", "127.0.0.1", "-U", "qv"});
    EXPECT_EQ(tcpReady.code, 0) << describe(tcpReady);

    struct Case {
      const char* what;
      std::vector<std::string> argv;
      int code;
      const char* out;  // expected trimmed stdout, or the text stderr contains on failure
    };
    const std::vector<Case> cases = {
        {"socket, administrator, no password",
         {"psql", "-U", "qv", "-d", "appdb", "-qAtc", "create table kept(x int); select 1"},
         0,
         "1"},
        {"role made later, socket, no password",
         {"sh", "-ec",
          "psql -U qv -d appdb -qc \"create role late login password 'x'\" && "
          "psql -U late -d appdb -Atc 'select current_user'"},
         0,
         "late"},
        {"TCP with the right password",
         {"env", "PGPASSWORD=s3cret pw", "psql", "-h", "127.0.0.1", "-U", "qv", "-d", "appdb",
          "-Atc", "select current_setting('password_encryption')"},
         0,
         "scram-sha-256"},
        {"TCP with a wrong password",
         {"env", "PGPASSWORD=wrong", "psql", "-h", "127.0.0.1", "-U", "qv", "-d", "appdb", "-c",
          "select 1"},
         2,
         "password authentication failed"},
        {"TCP without a password",
         {"psql", "-w", "-h", "127.0.0.1", "-U", "qv", "-d", "appdb", "-c", "select 1"},
         2,
         "no password supplied"},
        {"dump and restore tools of the same major version",
         {"sh", "-ec",
          "pg_dump --format=custom -U qv appdb > /tmp/t.dump && "
          "pg_restore --list /tmp/t.dump | grep -c 'TABLE public kept'"},
         0,
         "1"},
    };
    for (const auto& tc : cases) {
      const RunResult r = c.exec(tc.argv);
      EXPECT_EQ(r.code, tc.code) << tc.what << "\n" << describe(r);
      if (tc.code == 0) {
        EXPECT_EQ(trimmed(r.out), tc.out) << tc.what;
      } else {
        EXPECT_NE(r.err.find(tc.out), std::string::npos) << tc.what << "\n" << describe(r);
      }
    }
  }
  EXPECT_TRUE(std::filesystem::exists(data + "/15/docker/PG_VERSION"))
      << "the cluster is not in the mounted directory";

  {
    PgContainer again(name);
    const RunResult started = runPostgres(name, data, {});
    ASSERT_EQ(started.code, 0) << describe(started);
    ASSERT_TRUE(waitReady(again)) << describe(runProgram({"docker", "logs", name}));
    const RunResult kept = again.exec({"psql", "-U", "qv", "-d", "appdb", "-Atc",
                                       "select count(*) from pg_tables where tablename = 'kept'"});
    EXPECT_EQ(trimmed(kept.out), "1") << describe(kept);
  }

  {
    const std::string empty = tmp.file("empty");
    std::filesystem::create_directories(empty);
    PgContainer refused(name);
    ASSERT_EQ(runPostgres(name, empty, {"POSTGRES_USER=qv"}).code, 0);
    const RunResult exitCode = runProgram({"docker", "wait", name});
    EXPECT_EQ(trimmed(exitCode.out), "1");
    const RunResult logs = runProgram({"docker", "logs", name});
    EXPECT_NE(logs.err.find("database is uninitialized and POSTGRES_PASSWORD is not set"),
              std::string::npos)
        << describe(logs);
  }
}

}  // namespace
