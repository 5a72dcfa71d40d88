// qv status / qv ps against real Compose projects on the private engine: every service state
// the report distinguishes, the summary lines, the running projects on the "qv" network, the
// JSON document, colours on a terminal only, and an unreachable engine.

#include "base/json.hpp"
#include "tests/support/run_qv.hpp"
#include "tests/support/stack.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using qv::testing::RunOptions;
using qv::testing::runProgram;
using qv::testing::runQv;
using qv::testing::RunResult;
using qv::testing::TempDir;

// Builds one YAML service entry at two-space indent; rest must already be indented four spaces and
// end in a newline, e.g. service("ok", "img", "") gives "  ok:\n    image: img\n".
std::string service(const std::string& name, const std::string& image, const std::string& rest) {
  return "  " + name + ":\n    image: " + image + "\n" + rest;
}

// The stack's services as this test defines them: one of each state the report knows.
std::string stackFile(const std::string& image) {
  // Sleeping 600 s keeps a container in state "running" for longer than the test takes.
  const std::string sleep = "    entrypoint: [\"sleep\", \"600\"]\n";
  // With retries 1, a single failing check is enough to turn a service "unhealthy", so "false"
  // settles quickly.
  auto check = [](const std::string& cmd, const std::string& interval) {
    return "    healthcheck: {test: [\"CMD-SHELL\", \"" + cmd + "\"], interval: " + interval +
           ", timeout: 5s, retries: 1}\n";
  };
  // Service order fixes the indices the settle loop reads: 0 is ok, 2 is bad, 4 is gone. "never"
  // sits behind the inactive profile "off", so "up -d" creates no container for it. The default
  // network is named qv so that app projects can join it as external.
  return "name: qv\nservices:\n" + service("ok", image, sleep + check("true", "1s")) +
         service("plain", image, sleep) + service("bad", image, sleep + check("false", "1s")) +
         // The first check runs only after the interval: "starting" for the whole test.
         service("slow", image, sleep + check("true", "300s")) +
         service("gone", image, "    entrypoint: [\"sh\", \"-c\", \"exit 3\"]\n") +
         service("never", image, sleep + "    profiles: [\"off\"]\n") +
         "networks:\n  default:\n    name: qv\n";
}

// web turns healthy after its first one-second check; worker exits 0 at once and so reports
// "exited"; on_qv decides whether the project joins the qv network.
std::string appFile(const std::string& name, const std::string& image, bool on_qv) {
  std::string f = "name: " + name + "\nservices:\n" +
                  service("web", image,
                          "    entrypoint: [\"sleep\", \"600\"]\n    healthcheck: {test: "
                          "[\"CMD-SHELL\", \"true\"], interval: 1s, timeout: 5s, retries: 1}\n") +
                  service("worker", image, "    entrypoint: [\"sh\", \"-c\", \"exit 0\"]\n");
  // An external network must already exist, so the stack has to be up before an app using this
  // file is started.
  if (on_qv) f += "networks:\n  default:\n    name: qv\n    external: true\n";
  return f;
}

class Status : public ::testing::Test {
 protected:
  // Each missing prerequisite ends setup through QV_PEER_MISSING; cleanUp then removes projects
  // left by earlier runs, which would otherwise change the counts.
  void SetUp() override {
    const char* host = std::getenv("DOCKER_HOST");
    if (host == nullptr || *host == '\0') {
      QV_PEER_MISSING("DOCKER_HOST is not set (start scripts/test-engine)");
    }
    if (runProgram({"docker", "compose", "version"}).code != 0) {
      QV_PEER_MISSING("docker compose is not available for DOCKER_HOST");
    }
    image_ = qv::testing::shellImage();
    if (image_.empty()) QV_PEER_MISSING("none of the test images is present in the engine");
    cleanUp();
  }
  void TearDown() override {
    // Cleanup runs only when SetUp got as far as finding an image.
    if (!image_.empty()) cleanUp();
  }
  void cleanUp() {
    // Projects are taken down by name, so no compose file is needed. Exit codes are ignored
    // because a project may not exist. qv comes last, so its network goes after the containers
    // attached to it.
    for (const char* p : {"qvstatusapp", "qvstatusother", "qv"}) {
      runProgram({"docker", "compose", "-p", p, "down", "--remove-orphans", "--timeout", "1"});
    }
  }

  // The ASSERT here only leaves this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop
  // the test.
  void compose(const std::string& file, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"docker", "compose", "-f", file};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = runProgram(argv);
    ASSERT_EQ(r.code, 0) << describe(r);
  }

  // A home whose compose.yml names the given text.
  std::string home(const std::string& name, const std::string& compose_yml) {
    // Each name gives its own directory under the temporary dir, so homes never share a
    // compose.yml.
    std::string dir = tmp_.file(name);
    std::filesystem::create_directories(dir);
    qv::testing::writeFile(dir + "/compose.yml", compose_yml);
    return dir;
  }
  // QV_HOME selects the directory whose compose.yml qv reads; HOME points into the temporary dir
  // rather than the caller's home.
  RunResult qv(const std::string& qv_home, const std::vector<std::string>& args) {
    RunOptions o;
    o.env = {{"QV_HOME", qv_home}, {"HOME", tmp_.path()}};
    return runQv(args, o);
  }

  TempDir tmp_;
  std::string image_;
};

// Starts the stack, one app on the qv network and one off it; only the first may appear under
// projects.
TEST_F(Status, ReportsEveryStateAndTheProjectsOnTheNetwork) {
  std::string stack = home("stack", stackFile(image_));
  ASSERT_NO_FATAL_FAILURE(compose(stack + "/compose.yml", {"up", "-d"}));
  qv::testing::writeFile(tmp_.file("app.yml"), appFile("qvstatusapp", image_, true));
  qv::testing::writeFile(tmp_.file("other.yml"), appFile("qvstatusother", image_, false));
  ASSERT_NO_FATAL_FAILURE(compose(tmp_.file("app.yml"), {"up", "-d"}));
  ASSERT_NO_FATAL_FAILURE(compose(tmp_.file("other.yml"), {"up", "-d"}));

  // Health checks take a moment to settle.
  RunResult json;
  // Polls for up to 60 s (120 × 500 ms). The exact comparison below runs whether or not the state
  // settled, so a timeout shows up as a diff.
  for (int i = 0; i < 120; ++i) {
    json = qv(stack, {"status", "--json"});
    auto doc = qv::base::parse_json(json.out).value;
    bool settled = doc.is_object() && doc["services"].size() == 6 &&
                   doc["services"][0]["health"] == "healthy" &&
                   doc["services"][2]["health"] == "unhealthy" &&
                   doc["services"][4]["state"] == "exited" && doc["projects"].size() == 1 &&
                   doc["projects"][0]["containers"][0]["health"] == "healthy" &&
                   doc["projects"][0]["containers"][1]["state"] == "exited";
    if (settled) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }

  // Exit status 1 because bad is unhealthy, slow is starting and two services are down.
  EXPECT_EQ(json.code, 1) << describe(json);
  EXPECT_EQ(json.err, "");
  EXPECT_EQ(json.out, R"({
  "overall_healthy": false,
  "services": [
    {
      "name": "ok",
      "state": "running",
      "health": "healthy",
      "status": "healthy"
    },
    {
      "name": "plain",
      "state": "running",
      "health": "",
      "status": "healthy"
    },
    {
      "name": "bad",
      "state": "running",
      "health": "unhealthy",
      "status": "unhealthy"
    },
    {
      "name": "slow",
      "state": "running",
      "health": "starting",
      "status": "starting"
    },
    {
      "name": "gone",
      "state": "exited",
      "health": "",
      "status": "down"
    },
    {
      "name": "never",
      "state": "",
      "health": "",
      "status": "down"
    }
  ],
  "projects": [
    {
      "name": "qvstatusapp",
      "containers": [
        {
          "name": "qvstatusapp-web-1",
          "service": "web",
          "state": "running",
          "health": "healthy",
          "status": "healthy"
        },
        {
          "name": "qvstatusapp-worker-1",
          "service": "worker",
          "state": "exited",
          "health": "",
          "status": "down"
        }
      ]
    }
  ]
}
)");

  // The text report: piped, so no colour codes.
  for (const char* cmd : {"status", "ps"}) {
    // status and ps must print the same report.
    auto text = qv(stack, {cmd});
    EXPECT_EQ(text.code, 1) << describe(text);
    EXPECT_EQ(text.out,
              "Quorvane services\n"
              "  ✓ ok     running (healthy)\n"
              "  ✓ plain  running\n"
              "  ⚠ bad    unhealthy\n"
              "  ⏳ slow   starting\n"
              "  ✗ gone   exited\n"
              "  ✗ never  not running\n"
              "\n"
              "Projects\n"
              "  ✓ qvstatusapp  ✓ web, ✗ worker\n");
    // Two not running are gone and never; the one unhealthy is bad; slow, still starting, is not
    // counted here.
    EXPECT_EQ(text.err,
              "2 service(s) not running, 1 unhealthy. Run 'qv up'; check logs for unhealthy "
              "services.\n");
  }

  // The summary line depends only on the stack services the files name.
  struct Case {
    std::vector<std::string> services;
    std::string err;
    int code;
  };
  // Each home names only some of the running stack's services. For {"slow", "never"} the
  // not-running message wins over "starting"; for {"ok", "slow"} only "starting" remains.
  const Case cases[] = {
      {{"ok", "plain"}, "", 0},
      {{"slow", "never"}, "1 of 2 services not running. Run 'qv up' to start them.\n", 1},
      {{"ok", "slow"}, "Some services are still starting. Re-run in a few seconds.\n", 1},
      {{"bad", "slow"},
       "1 services unhealthy. Check logs with 'docker compose -f ~/.config/qv/compose.yml logs "
       "<service>'.\n",
       1},
  };
  for (const auto& c : cases) {
    std::string yml = "services:\n";
    for (const auto& s : c.services) yml += service(s, image_, "");
    // The directory name joins the first two service names, so every case needs at least two
    // entries.
    std::string h = home("subset-" + c.services[0] + c.services[1], yml);
    auto r = qv(h, {"status"});
    // On failure the trace prints the YAML the case used.
    SCOPED_TRACE(yml);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.code, c.code) << describe(r);
  }

  // On a terminal the symbols are coloured.
  std::string cmd = "QV_HOME='" + stack + "' '" + qv::testing::qvBinary() + "' status";
  // script gives the command a pseudo-terminal, discards its typescript in /dev/null and passes
  // the output through, so colour codes appear.
  auto tty = runProgram({"script", "-qec", cmd, "/dev/null"});
  // \x1b[32m is green and \x1b[31m red; \x1b[0m resets after each symbol only.
  EXPECT_NE(tty.out.find("  \x1b[32m✓\x1b[0m ok     running (healthy)"), std::string::npos)
      << tty.out;
  EXPECT_NE(tty.out.find("  \x1b[31m✗\x1b[0m gone   exited"), std::string::npos) << tty.out;
  EXPECT_NE(tty.out.find("\x1b[32m✓\x1b[0m qvstatusapp  \x1b[32m✓\x1b[0m web, "
                         "\x1b[31m✗\x1b[0m worker"),
            std::string::npos)
      << tty.out;

  // Without projects on the network, and with only healthy services: exit status 0.
  ASSERT_NO_FATAL_FAILURE(compose(tmp_.file("app.yml"), {"down", "--timeout", "1"}));
  // This home names only ok and plain, both fine, so the exit status drops to 0.
  std::string healthy =
      home("healthy", "services:\n" + service("ok", image_, "") + service("plain", image_, ""));
  auto none = qv(healthy, {"status"});
  EXPECT_EQ(none.code, 0) << describe(none);
  EXPECT_EQ(none.out,
            "Quorvane services\n"
            "  ✓ ok     running (healthy)\n"
            "  ✓ plain  running\n"
            "\n"
            "Projects\n"
            "  none running\n");
  EXPECT_EQ(none.err, "");
  auto noneJSON = qv(healthy, {"ps", "--json"});
  EXPECT_EQ(noneJSON.code, 0) << describe(noneJSON);
  auto doc = qv::base::parse_json(noneJSON.out).value;
  EXPECT_EQ(doc["overall_healthy"], true);
  // Checks the raw text, because an empty array must print as [] on one line.
  EXPECT_NE(noneJSON.out.find("\"projects\": []\n}\n"), std::string::npos) << noneJSON.out;
}

TEST_F(Status, UnreachableEngine) {
  std::string h = home("unreachable", "services:\n" + service("ok", image_, ""));
  RunOptions o;
  // The socket path does not exist, so every engine call fails; SetUp still needs a real engine to
  // pass first.
  o.env = {{"QV_HOME", h}, {"HOME", tmp_.path()}, {"DOCKER_HOST", "unix:///nonexistent/d.sock"}};
  auto r = runQv({"status"}, o);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  // The engine client's own message must reach stderr unchanged, with nothing on stdout.
  EXPECT_NE(r.err.find("Cannot connect to the Docker daemon at unix:///nonexistent/d.sock. Is the "
                       "docker daemon running?"),
            std::string::npos)
      << r.err;
}

}  // namespace
