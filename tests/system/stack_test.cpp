// The shared stack as a user drives it: qv install, up, status, down and down --volumes, run as
// the built binary against the private Docker engine with Compose v2 and the local test images.

#include "tests/support/stack.hpp"

#include "base/json.hpp"
#include "config/secrets.hpp"
#include "dockercompose/service.hpp"
#include "postgres/admin.hpp"
#include "tests/support/run_qv.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using qv::testing::lines;
using qv::testing::RunOptions;
using qv::testing::runProgram;
using qv::testing::runQv;
using qv::testing::RunResult;
using qv::testing::TempDir;

const char* const kNotInstalled = "qv not installed — run 'qv install' first\n";
const char* const kVolumesWarning =
    "This will permanently delete all data in qv volumes (databases, buckets, cache).\n"
    "Type 'yes' to confirm: ";
const std::vector<std::string> kStackServices = {"lb", "db", "cache", "store", "mail", "sms"};
const char* const kAppProject = "qvsystemapp";
// The named volume that the tests add to the stack.
const char* const kCacheVolume = "qv_cachedata";

// A home for one test: HOME and QV_HOME in a temporary directory, and mkcert kept inside it
// (its CA there, never in the machine's trust store).
class Home {
 public:
  Home() : opts_(qv::testing::homeOptions(dir_)) {}
  RunResult qv(const std::vector<std::string>& args, const std::string& input = "") const {
    RunOptions o = opts_;
    o.input = input;
    return runQv(args, o);
  }
  RunResult run(const std::vector<std::string>& argv) const { return runProgram(argv, opts_); }
  std::string qvHome() const { return dir_.file("qv"); }
  std::string path(const std::string& name) const { return dir_.file(name); }
  RunOptions& options() { return opts_; }

 private:
  TempDir dir_;
  RunOptions opts_;
};

// Without compose.yml in the home directory the stack commands stop before any prompt or engine
// call: the engine named here does not exist, so reaching it would give another error.
TEST(StackNotInstalled, FailsBeforePromptOrEngine) {
  const std::vector<std::vector<std::string>> commands = {
      {"up"}, {"down"}, {"down", "--volumes"}, {"status"}, {"up", "--json"}};
  Home home;
  home.options().env["DOCKER_HOST"] = "unix://" + home.path("no-engine.sock");
  for (const auto& args : commands) {
    SCOPED_TRACE(args.back());
    auto r = home.qv(args, "yes\n");
    EXPECT_EQ(r.code, 1) << describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.ends_with(kNotInstalled)) << r.err;
    EXPECT_EQ(r.err.find("Type 'yes'"), std::string::npos) << r.err;
  }
}

// The typed confirmation of down --volumes: only "yes" (blanks around allowed) goes on. Every
// other answer aborts without touching the stack; the engine named here does not exist, so
// going on would fail.
TEST(StackNotInstalled, DownVolumesConfirmation) {
  Home home;
  home.options().env["DOCKER_HOST"] = "unix://" + home.path("no-engine.sock");
  std::filesystem::create_directories(home.qvHome());
  qv::testing::writeFile(home.qvHome() + "/compose.yml", "services: {}\n");

  for (std::string answer : {"YES\n", "y\n", "yes please\n", "no\n", "\n"}) {
    SCOPED_TRACE(answer);
    auto r = home.qv({"down", "--volumes"}, answer);
    EXPECT_EQ(r.code, 0) << describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string(kVolumesWarning) + "Aborted.\n");
  }
  for (std::string input : {"", "yes"}) {
    SCOPED_TRACE("end of input after \"" + input + "\"");
    auto r = home.qv({"down", "-v"}, input);
    EXPECT_EQ(r.code, 1) << describe(r);
    EXPECT_TRUE(
        r.err.ends_with("\nError: standard input is not a terminal; pass --yes\n"
                        "standard input is not a terminal; pass --yes\n"))
        << r.err;
  }
  // " yes " goes on and so reaches the (missing) engine.
  auto r = home.qv({"down", "--volumes"}, " yes \n");
  EXPECT_EQ(r.code, 1) << describe(r);
  EXPECT_EQ(r.err.rfind(kVolumesWarning, 0), 0u) << r.err;
  EXPECT_EQ(r.err.find("Aborted."), std::string::npos) << r.err;
}

// Tests against the private engine. Whatever happens, the stack and the test's own project are
// removed with their volumes afterwards.
class Stack : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto problem = qv::testing::stackEngineProblem()) QV_PEER_MISSING(*problem);
    if (auto problem = qv::testing::composeProblem()) QV_PEER_MISSING(*problem);
    if (auto problem = qv::testing::missingImages(
            {"qv-test/postgres:15", "qv-test/standin-mail:local", "qv-test/builder:local"})) {
      QV_PEER_MISSING(*problem);
    }
    // A stack left over by an earlier run would make every expectation below wrong.
    removeEverything();

    auto install = home_.qv({"install"});
    ASSERT_EQ(install.code, 0) << describe(install);
    // The stack as the fixture points it at the local images, plus one named volume, so that
    // what down and down --volumes do to volumes can be seen.
    auto fixture = qv::testing::testImagesOverride();
    const std::string cacheImage = "image: qv-test/valkey:local\n";
    auto at = fixture.find(cacheImage);
    ASSERT_NE(at, std::string::npos) << fixture;
    fixture.insert(at + cacheImage.size(), "        volumes:\n            - cachedata:/data\n");
    fixture += "volumes:\n    cachedata: {}\n";
    qv::testing::writeFile(home_.qvHome() + "/compose.local.yml", fixture);
    cleanup_ = true;
    // qv up builds the SMS sink image when the engine lacks it. That build is the subject of the
    // sink's own tests; here it happens first, so that the tests below see a plain up.
    if (runProgram({"docker", "image", "inspect", "tallix:local"}).code != 0) {
      auto build = home_.qv({"up"});
      ASSERT_EQ(build.code, 0) << describe(build);
      removeEverything();
    }
  }

  void TearDown() override {
    if (cleanup_) removeEverything();
  }

  void removeEverything() {
    qv::testing::removeProject(kAppProject, neutral_.path());
    qv::testing::removeStack(neutral_.path());
    runProgram({"docker", "volume", "rm", "-f", kCacheVolume});
  }

  // Compose run from a directory without compose files, so that it goes by the project name.
  RunOptions neutral() const {
    RunOptions o;
    o.dir = neutral_.path();
    return o;
  }

  static bool volumeExists(const std::string& name) {
    return runProgram({"docker", "volume", "inspect", name}).code == 0;
  }

  std::vector<std::string> stackContainers() {
    auto r = runProgram({"docker", "ps", "-a", "--filter", "label=com.docker.compose.project=qv",
                         "--format", "{{.Names}}"});
    EXPECT_EQ(r.code, 0) << describe(r);
    return lines(r.out);
  }

  // Polls qv status until every service is healthy.
  void waitHealthy() {
    auto last = qv::testing::waitHealthy(home_.options(), std::chrono::minutes(4));
    if (last.code != 0) FAIL() << "the stack did not become healthy\n" << describe(last);
  }

  // A fresh install and up leave no default password: the containers run with the home's
  // generated ones, qv's administrator settings reach PostgreSQL with them and the old default
  // does not, the cache wants its password, and no password sits in any process's arguments.
  void expectGeneratedPasswords() {
    auto secrets = qv::config::ReadSecrets(home_.qvHome() + "/secrets.env");
    ASSERT_TRUE(secrets) << secrets.error().message();
    ASSERT_EQ(secrets->size(), qv::config::kSecretSettings.size());
    for (const auto& [name, value] : *secrets) {
      for (const char* old : {"qv", "gaqksm", "kettlebink", ""}) EXPECT_NE(value, old) << name;
    }
    auto env = [](const std::string& container) {
      auto r = runProgram({"docker", "inspect", "--format",
                           "{{range .Config.Env}}{{println .}}{{end}}", container});
      EXPECT_EQ(r.code, 0) << describe(r);
      std::map<std::string, std::string> out;
      for (const auto& l : lines(r.out)) {
        auto eq = l.find('=');
        if (eq != std::string::npos) out[l.substr(0, eq)] = l.substr(eq + 1);
      }
      return out;
    };
    EXPECT_EQ(env("qv-db-1")["POSTGRES_PASSWORD"], secrets->at("QV_POSTGRES_PASSWORD"));
    EXPECT_EQ(env("qv-store-1")["MINIO_ROOT_USER"], secrets->at("MINIO_ROOT_USER"));
    EXPECT_EQ(env("qv-store-1")["MINIO_ROOT_PASSWORD"], secrets->at("MINIO_ROOT_PASSWORD"));

    // The published port may take a moment longer than the health check to pass connections.
    auto home = qv::base::mapEnvironment({{"QV_HOME", home_.qvHome()}});
    auto admin = qv::postgres::ConnectAdmin({}, home);
    for (int i = 0; !admin && i < 60; ++i) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      admin = qv::postgres::ConnectAdmin({}, home);
    }
    ASSERT_TRUE(admin) << admin.error().message();
    admin->close();
    auto old = qv::postgres::ConnectAdmin(
        {},
        qv::base::mapEnvironment({{"QV_HOME", home_.qvHome()}, {"QV_POSTGRES_PASSWORD", "qv"}}));
    EXPECT_FALSE(old) << "the administrator still takes the old default password";

    // The health check's client authenticates; one without the password is refused.
    auto open = runProgram({"docker", "exec", "qv-cache-1", "sh", "-c",
                            "unset REDISCLI_AUTH VALKEYCLI_AUTH; valkey-cli ping"});
    EXPECT_NE(open.out.find("NOAUTH"), std::string::npos) << describe(open);
    auto authed = runProgram({"docker", "exec", "qv-cache-1", "valkey-cli", "ping"});
    EXPECT_EQ(authed.out, "PONG\n") << describe(authed);

    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::string args = qv::testing::readFile(entry.path().string() + "/cmdline");
      if (args.empty()) continue;
      for (const auto& [name, value] : *secrets) {
        EXPECT_EQ(args.find(value), std::string::npos)
            << name << " in the arguments of process " << entry.path().filename();
      }
    }
  }

  // Every port the stack publishes is bound to 127.0.0.1, as the engine reports it and as the
  // listening sockets of this machine show.
  void expectLoopbackPorts() {
    const std::map<std::string, std::vector<int>> published = {{"qv-lb-1", {80, 443}},
                                                               {"qv-db-1", {5432}},
                                                               {"qv-cache-1", {6379}},
                                                               {"qv-store-1", {9000}}};
    for (const auto& [container, ports] : published) {
      auto r = runProgram({"docker", "inspect", "--format",
                           "{{range $p, $b := .NetworkSettings.Ports}}{{range $b}}"
                           "{{println $p .HostIp .HostPort}}{{end}}{{end}}",
                           container});
      ASSERT_EQ(r.code, 0) << describe(r);
      std::vector<std::string> want;
      for (int port : ports) {
        want.push_back(std::to_string(port) + "/tcp 127.0.0.1 " + std::to_string(port));
      }
      // Ports the image exposes without publishing them come out as empty lines.
      std::vector<std::string> got;
      for (auto& l : lines(r.out)) {
        if (!l.empty()) got.push_back(std::move(l));
      }
      std::sort(got.begin(), got.end());
      std::sort(want.begin(), want.end());
      EXPECT_EQ(got, want) << container;
    }
    // /proc/net/tcp{,6}: "sl local_address rem_address st ...", addresses in hex, LISTEN is 0A.
    std::map<int, std::vector<std::string>> listeners;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      auto rows = lines(qv::testing::readFile(table));
      for (size_t i = 1; i < rows.size(); ++i) {
        std::istringstream in(rows[i]);
        std::string sl, local, remote, state;
        in >> sl >> local >> remote >> state;
        auto colon = local.rfind(':');
        if (state != "0A" || colon == std::string::npos) continue;
        int port = std::stoi(local.substr(colon + 1), nullptr, 16);
        listeners[port].push_back(local.substr(0, colon));
      }
    }
    for (int port : {80, 443, 5432, 6379, 9000}) {
      SCOPED_TRACE(port);
      EXPECT_FALSE(listeners[port].empty()) << "nothing listens on the published port";
      for (const auto& address : listeners[port]) EXPECT_EQ(address, "0100007F");
    }
  }

  Home home_;
  TempDir neutral_;
  bool cleanup_ = false;
};

// Each progress line of a plain run: an empty dry-run marker, the resource, the text and the
// details, joined by single spaces.
void expectPlainProgress(const std::string& err, const std::string& closing) {
  auto ls = lines(err);
  ASSERT_FALSE(ls.empty());
  EXPECT_EQ(ls.back(), closing);
  for (size_t i = 0; i + 1 < ls.size(); ++i) {
    SCOPED_TRACE(ls[i]);
    EXPECT_EQ(ls[i].rfind(" ", 0), 0u);
    EXPECT_TRUE(ls[i].ends_with(" ")) << "a line without details ends with a space";
  }
}

// Each line of standard output is one compact progress event with a known status word.
std::vector<qv::base::Json> expectJSONProgress(const std::string& out) {
  std::vector<qv::base::Json> events;
  for (const auto& l : lines(out)) {
    SCOPED_TRACE(l);
    auto parsed = qv::base::parse_json(l);
    EXPECT_EQ(parsed.error, "");
    if (!parsed.error.empty()) continue;
    EXPECT_EQ(qv::base::encode_json(parsed.value, -1), l) << "compact, keys in order";
    static const std::set<std::string> kWords = {"Working", "Done", "Warning", "Error"};
    EXPECT_TRUE(kWords.count(parsed.value.value("status", ""))) << l;
    EXPECT_FALSE(parsed.value.value("id", "").empty());
    events.push_back(parsed.value);
  }
  return events;
}

TEST_F(Stack, UpStatusDown) {
  // Plain progress on standard error, nothing on standard output.
  auto up = home_.qv({"up"});
  ASSERT_EQ(up.code, 0) << describe(up);
  EXPECT_EQ(up.out, "");
  expectPlainProgress(up.err, "Stack is up.");
  EXPECT_NE(up.err.find(" Network qv Created \n"), std::string::npos) << up.err;
  for (const auto& s : kStackServices) {
    EXPECT_NE(up.err.find(" Container qv-" + s + "-1 Started \n"), std::string::npos) << s;
  }

  // Again with --json: only event lines on standard output, the closing line on standard error.
  auto again = home_.qv({"up", "--json"});
  ASSERT_EQ(again.code, 0) << describe(again);
  EXPECT_EQ(again.err, "Stack is up.\n");
  expectJSONProgress(again.out);
  for (const auto& s : kStackServices) {
    std::string line =
        "{\"id\":\"Container qv-" + s + "-1\",\"status\":\"Done\",\"text\":\"Running\"}\n";
    EXPECT_NE(again.out.find(line), std::string::npos) << again.out;
  }

  // The certificates and the data are mounted from the qv home, not from ~/.config/qv.
  for (const auto& [container, source] : std::vector<std::pair<std::string, std::string>>{
           {"qv-lb-1", "/certs"}, {"qv-db-1", "/data/postgres"}, {"qv-store-1", "/data/store"}}) {
    auto mounts = runProgram(
        {"docker", "inspect", "--format", "{{range .Mounts}}{{.Source}}\n{{end}}", container});
    ASSERT_EQ(mounts.code, 0) << describe(mounts);
    auto sources = lines(mounts.out);
    EXPECT_NE(std::find(sources.begin(), sources.end(), home_.qvHome() + source), sources.end())
        << container << ":\n"
        << mounts.out;
    EXPECT_EQ(mounts.out.find("/.config/qv"), std::string::npos) << mounts.out;
  }

  waitHealthy();
  expectGeneratedPasswords();
  expectLoopbackPorts();
  auto status = home_.qv({"status"});
  EXPECT_EQ(status.code, 0) << describe(status);
  EXPECT_EQ(status.out,
            "Quorvane services\n"
            "  ✓ lb     running\n"
            "  ✓ db     running (healthy)\n"
            "  ✓ cache  running (healthy)\n"
            "  ✓ store  running (healthy)\n"
            "  ✓ mail   running (healthy)\n"
            "  ✓ sms    running (healthy)\n"
            "\n"
            "Projects\n"
            "  none running\n");
  EXPECT_EQ(status.err, "");

  // Another Compose project with a container on network qv is listed; the stack is not.
  qv::testing::writeFile(home_.path("app.yml"),
                         "services:\n"
                         "  app:\n"
                         "    image: qv-test/standin-mail:local\n"
                         "networks:\n"
                         "  default:\n"
                         "    name: qv\n"
                         "    external: true\n");
  auto app =
      runProgram({"docker", "compose", "-p", kAppProject, "-f", home_.path("app.yml"), "up", "-d"});
  ASSERT_EQ(app.code, 0) << describe(app);
  auto withApp = home_.qv({"status", "--json"});
  EXPECT_EQ(withApp.code, 0) << describe(withApp);
  EXPECT_EQ(withApp.out.rfind("{\n  \"overall_healthy\": true,\n  \"services\": [\n", 0), 0u)
      << withApp.out;
  auto doc = qv::base::parse_json(withApp.out);
  ASSERT_EQ(doc.error, "") << withApp.out;
  std::vector<std::string> names;
  for (const auto& s : doc.value["services"]) names.push_back(s["name"]);
  EXPECT_EQ(names, kStackServices);
  auto want = qv::base::Json::parse(
      R"([{"name":"qvsystemapp","containers":[{"name":"qvsystemapp-app-1","service":"app",)"
      R"("state":"running","health":"","status":"healthy"}]}])");
  EXPECT_EQ(doc.value["projects"], want) << withApp.out;

  // One service stopped: the report says so and the exit status is 1.
  auto stop = runProgram({"docker", "stop", "-t", "1", "qv-cache-1"});
  ASSERT_EQ(stop.code, 0) << describe(stop);
  auto degraded = home_.qv({"status"});
  EXPECT_EQ(degraded.code, 1) << describe(degraded);
  EXPECT_NE(degraded.out.find("\n  ✗ cache  exited\n"), std::string::npos) << degraded.out;
  EXPECT_NE(degraded.out.find("\nProjects\n  ✓ qvsystemapp  ✓ app\n"), std::string::npos)
      << degraded.out;
  EXPECT_EQ(degraded.err, "1 of 6 services not running. Run 'qv up' to start them.\n");
  auto degradedJSON = home_.qv({"ps", "--json"});
  EXPECT_EQ(degradedJSON.code, 1) << describe(degradedJSON);
  EXPECT_NE(degradedJSON.out.find("\"overall_healthy\": false"), std::string::npos);

  // down keeps the volumes; the network stays while the other project still uses it.
  ASSERT_TRUE(volumeExists(kCacheVolume));
  auto down = home_.qv({"down"});
  ASSERT_EQ(down.code, 0) << describe(down);
  EXPECT_EQ(down.out, "");
  expectPlainProgress(down.err, "Stack is down.");
  EXPECT_NE(down.err.find(" Container qv-db-1 Removed \n"), std::string::npos) << down.err;
  EXPECT_NE(down.err.find(" Network qv Resource is still in use \n"), std::string::npos)
      << down.err;
  EXPECT_TRUE(stackContainers().empty());
  EXPECT_TRUE(volumeExists(kCacheVolume));
  auto appGone = runProgram({"docker", "compose", "-p", kAppProject, "down", "-t", "1"}, neutral());
  EXPECT_EQ(appGone.code, 0) << describe(appGone);
}

TEST_F(Stack, DownVolumesAfterConfirmation) {
  auto up = home_.qv({"up", "--json"});
  ASSERT_EQ(up.code, 0) << describe(up);
  EXPECT_EQ(up.err, "Stack is up.\n");
  auto events = expectJSONProgress(up.out);
  bool started = false;
  for (const auto& e : events) {
    started = started || (e.value("id", "") == "Container qv-db-1" &&
                          e.value("status", "") == "Done" && e.value("text", "") == "Started");
  }
  EXPECT_TRUE(started) << up.out;
  ASSERT_TRUE(volumeExists(kCacheVolume));

  // A wrong answer changes nothing.
  auto refused = home_.qv({"down", "--volumes"}, "YES\n");
  EXPECT_EQ(refused.code, 0) << describe(refused);
  EXPECT_EQ(refused.err, std::string(kVolumesWarning) + "Aborted.\n");
  EXPECT_EQ(stackContainers().size(), kStackServices.size());

  // " yes " goes on; with --json the prompt stays on standard error and the events go to
  // standard output.
  auto down = home_.qv({"down", "--volumes", "--json"}, " yes \n");
  ASSERT_EQ(down.code, 0) << describe(down);
  EXPECT_EQ(down.err, std::string(kVolumesWarning) + "Stack is down.\n");
  expectJSONProgress(down.out);
  EXPECT_NE(down.out.find("{\"id\":\"Network qv\",\"status\":\"Done\",\"text\":\"Removed\"}\n"),
            std::string::npos)
      << down.out;
  EXPECT_TRUE(stackContainers().empty());
  EXPECT_FALSE(volumeExists(kCacheVolume));
}

// --yes skips the question; a stack file the engine cannot load is reported as a load error.
TEST_F(Stack, DownYesAndLoadErrors) {
  auto up = home_.qv({"up"});
  ASSERT_EQ(up.code, 0) << describe(up);
  ASSERT_TRUE(volumeExists(kCacheVolume));
  auto down = home_.qv({"down", "-v", "--yes"});
  ASSERT_EQ(down.code, 0) << describe(down);
  EXPECT_EQ(down.err.find("Type 'yes'"), std::string::npos) << down.err;
  EXPECT_TRUE(down.err.ends_with("\nStack is down.\n")) << down.err;
  EXPECT_FALSE(volumeExists(kCacheVolume));

  qv::testing::writeFile(home_.qvHome() + "/compose.local.yml",
                         "services:\n  db:\n    image: qv-test/postgres:15\n    bogus_key: 1\n");
  for (std::string cmd : {"up", "down"}) {
    SCOPED_TRACE(cmd);
    auto r = home_.qv({cmd});
    EXPECT_EQ(r.code, 1) << describe(r);
    EXPECT_EQ(r.out, "");
    auto ls = lines(r.err);
    ASSERT_FALSE(ls.empty());
    EXPECT_EQ(ls.back().rfind("loading project: ", 0), 0u) << r.err;
    EXPECT_NE(ls.back().find("bogus_key"), std::string::npos) << r.err;
  }
  EXPECT_TRUE(stackContainers().empty());
}

// The adapter itself, driven as the project commands drive it.
class ComposeAdapter : public ::testing::Test {
 protected:
  void SetUp() override {
    auto version = runProgram({"docker", "compose", "version", "--short"});
    if (version.code != 0) {
      QV_PEER_MISSING("Compose v2 does not answer (source the env file of scripts/test-engine): " +
                      version.err);
    }
  }
  void TearDown() override {
    env_.restore();
    if (!project_.empty()) qv::testing::removeProject(project_, dir_.path());
  }

  TempDir dir_;
  std::string project_;
  qv::testing::ScopedEnv env_;
};

// Records what the engine reports, from whatever thread.
struct RecordingProcessor : qv::dockercompose::EventProcessor {
  std::mutex mu;
  std::vector<qv::dockercompose::Event> events;
  std::vector<std::string> messages;
  std::vector<bool> endings;
  void event(const qv::dockercompose::Event& e) override {
    std::lock_guard l(mu);
    events.push_back(e);
  }
  void message(std::string_view line) override {
    std::lock_guard l(mu);
    messages.emplace_back(line);
  }
  void done(bool success) override {
    std::lock_guard l(mu);
    endings.push_back(success);
  }
};

// Files, env files and name reach the engine as given, relative paths are taken from our own
// working directory, and COMPOSE_* settings of the caller's shell change nothing.
TEST_F(ComposeAdapter, LoadProjectFromPathsPassesEverythingExplicitly) {
  std::filesystem::create_directories(dir_.file("checkout/web"));
  std::filesystem::create_directories(dir_.file("central"));
  qv::testing::writeFile(dir_.file("checkout/compose.yml"),
                         "services:\n"
                         "  web:\n"
                         "    build: ./web\n"
                         "  db:\n"
                         "    image: ${DB_IMAGE:-unset}\n"
                         "  debug:\n"
                         "    image: qv-test/standin-mail:local\n"
                         "    profiles: [dbg]\n");
  qv::testing::writeFile(dir_.file("central/compose.qv.yml"),
                         "services:\n  extra:\n    image: qv-test/standin-mail:local\n"
                         "    pull_policy: never\n");
  qv::testing::writeFile(dir_.file("central/env"), "DB_IMAGE=qv-test/postgres:15\n");
  qv::testing::writeFile(dir_.file("checkout/.env"),
                         "DB_IMAGE=from-dotenv\nCOMPOSE_PROFILES=dbg\n");
  env_.set("COMPOSE_PROFILES", "dbg");
  env_.set("COMPOSE_PROJECT_NAME", "other");
  env_.set("COMPOSE_FILE", dir_.file("central/compose.qv.yml"));

  std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  auto service = qv::dockercompose::NewService(qv::base::processEnvironment(), false);
  ASSERT_TRUE(service);
  auto project = service->LoadProjectFromPaths(
      {}, "checkout", {"checkout/compose.yml", dir_.file("central/compose.qv.yml")},
      {"central/env"}, "shop");
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(project) << project.error().message();

  EXPECT_EQ(project->name, "shop");
  EXPECT_EQ(project->working_dir, dir_.file("checkout"));
  std::vector<std::string> files = {dir_.file("checkout/compose.yml"),
                                    dir_.file("central/compose.qv.yml")};
  EXPECT_EQ(project->compose_files, files);
  std::vector<std::string> names;
  for (const auto& [name, conf] : project->services) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"db", "extra", "web"}));
  EXPECT_TRUE(project->services["web"].has_build);
  EXPECT_FALSE(project->services["db"].has_build);
  EXPECT_EQ(project->services["db"].image, "qv-test/postgres:15");
  EXPECT_EQ(project->services["extra"].pull_policy, "never");
}

// Engine errors come back as the engine's own last line, shown once; the progress processor
// sees the events and the failed ending.
TEST_F(ComposeAdapter, EngineErrorsAndProgress) {
  auto service = qv::dockercompose::NewService(qv::base::processEnvironment(), false);
  ASSERT_TRUE(service);
  auto missing = service->LoadProjectFromPaths({}, dir_.path(), {dir_.file("compose.yml")},
                                               {dir_.file("absent.env")}, "p");
  ASSERT_FALSE(missing);
  // Compose 2.26 starts the message with a capital, 2.40 does not.
  std::string envMessage = "ouldn't find env file: " + dir_.file("absent.env");
  EXPECT_TRUE(missing.error().message() == "C" + envMessage ||
              missing.error().message() == "c" + envMessage)
      << missing.error().message();

  if (auto problem = qv::testing::stackEngineProblem()) QV_PEER_MISSING(*problem);
  project_ = "qvsystemadapter";
  qv::testing::writeFile(dir_.file("compose.yml"),
                         "services:\n  ok:\n    image: qv-test/standin-mail:local\n");
  qv::testing::writeFile(dir_.file("broken.yml"),
                         "services:\n  broken:\n    image: qv-test/absent:local\n"
                         "    pull_policy: never\n");
  auto recorder = std::make_shared<RecordingProcessor>();
  auto withProgress = qv::dockercompose::NewService(qv::base::processEnvironment(), false,
                                                    {qv::dockercompose::withProgress(recorder)});
  ASSERT_TRUE(withProgress);
  auto project =
      withProgress->LoadProjectFromPaths({}, dir_.path(), {dir_.file("compose.yml")}, {}, project_);
  ASSERT_TRUE(project) << project.error().message();
  auto up = withProgress->Up({}, *project);
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(recorder->endings, std::vector<bool>{true});
  auto has = [&](const std::string& id, const std::string& text) {
    for (const auto& e : recorder->events) {
      if (e.id == id && e.text == text) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("Container qvsystemadapter-ok-1", "Started"));

  auto broken = withProgress->LoadProjectFromPaths(
      {}, dir_.path(), {dir_.file("compose.yml"), dir_.file("broken.yml")}, {}, project_);
  ASSERT_TRUE(broken) << broken.error().message();
  recorder->messages.clear();
  auto failed = withProgress->Up({}, *broken);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("qv-test/absent"), std::string::npos)
      << failed.error().message();
  for (const auto& m : recorder->messages) {
    EXPECT_NE(m, failed.error().message()) << "the error is not shown as a message too";
  }
  EXPECT_EQ(recorder->endings, (std::vector<bool>{true, false}));

  auto rebuild = withProgress->Rebuild({}, *broken, {"nosuch"});
  ASSERT_FALSE(rebuild);
  EXPECT_EQ(rebuild.error().message(), "no such service: nosuch");

  recorder->events.clear();
  auto down = withProgress->DownWithoutVolumes({}, *broken);
  ASSERT_TRUE(down) << down.error().message();
  EXPECT_TRUE(has("Container qvsystemadapter-ok-1", "Removed"));
}

}  // namespace
