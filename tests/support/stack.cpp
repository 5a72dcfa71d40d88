#include "tests/support/stack.hpp"

#include "postgres/admin.hpp"
#include "postgres/container.hpp"

#include <cstdlib>
#include <thread>

namespace qv::testing {
namespace {

SharedStack* theStack = nullptr;

}  // namespace

std::optional<std::string> missingImages(const std::vector<std::string>& images) {
  std::vector<std::string> argv = {"docker", "image", "inspect", "--format", "{{.Id}}"};
  argv.insert(argv.end(), images.begin(), images.end());
  auto r = runProgram(argv);
  if (r.code == 0) return std::nullopt;
  return "the test images are missing: " + r.err;
}

std::optional<std::string> composeProblem() {
  auto r = runProgram({"docker", "compose", "version", "--short"});
  if (r.code == 0) return std::nullopt;
  return "Compose v2 does not answer: " + r.err;
}

std::string shellImage() {
  for (const char* image :
       {"qv-test/standin-lb:local", "qv-test/valkey:local", "qv-test/postgres:15"}) {
    if (runProgram({"docker", "image", "inspect", image}).code == 0) return image;
  }
  return "";
}

RunOptions homeOptions(const TempDir& dir) {
  RunOptions o;
  o.env = {{"HOME", dir.file("home")},
           {"QV_HOME", dir.file("qv")},
           {"CAROOT", dir.file("caroot")},
           {"TRUST_STORES", "nss"}};
  o.unset = {"XDG_CONFIG_HOME", "QV_CERTS_DIR", "QV_DATA_DIR"};
  o.dir = dir.path();
  return o;
}

std::string testImagesOverride() {
  return readFile(std::string(QV_SOURCE_DIR) + "/tests/support/fixtures/compose.local.yml");
}

void useTestImages(const std::string& qvHome) {
  writeFile(qvHome + "/compose.local.yml", testImagesOverride());
}

void removeProject(const std::string& project, const std::string& dir) {
  RunOptions o;
  o.dir = dir;
  runProgram({"docker", "compose", "-p", project, "down", "-v", "-t", "1"}, o);
}

RunResult waitHealthy(const RunOptions& options, std::chrono::seconds limit) {
  RunOptions o = options;
  o.input.clear();
  auto deadline = std::chrono::steady_clock::now() + limit;
  RunResult last;
  while (true) {
    last = runQv({"status", "--json"}, o);
    if (last.code == 0 || std::chrono::steady_clock::now() >= deadline) return last;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

SharedStack& SharedStack::add(SharedStackSettings settings) {
  theStack = new SharedStack(std::move(settings));
  ::testing::AddGlobalTestEnvironment(theStack);
  return *theStack;
}

SharedStack& SharedStack::get() {
  return *theStack;
}

void SharedStack::SetUp() {
  if (auto problem = stackEngineProblem()) {
    why_ = *problem;
    return;
  }
  if (auto problem = missingImages({"qv-test/postgres:15", "qv-test/standin-mail:local"})) {
    why_ = *problem;
    return;
  }
  dir_ = std::make_unique<TempDir>();
  options_ = homeOptions(*dir_);
  options_.env["QV_POSTGRES_PASSWORD"] = settings_.adminPassword;
  for (const auto& [k, v] : settings_.env) options_.env[k] = v;
  options_.unset.push_back("QV_POSTGRES_ADDR");
  removeStack(path());
  auto install = runQv({"install"}, options_);
  if (install.code != 0) {
    broken_ = "qv install failed: " + describe(install);
    return;
  }
  useTestImages(qvHome());
  auto up = runQv({"up"}, options_);
  if (up.code != 0) {
    broken_ = "qv up failed: " + describe(up);
    return;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  std::string last;
  while (std::chrono::steady_clock::now() < deadline) {
    auto c = postgres::ConnectAdmin({}, adminEnv());
    if (c) {
      ready_ = true;
      return;
    }
    last = c.error().message();
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  broken_ = "the stack's database did not accept the administrator: " + last;
}

void SharedStack::TearDown() {
  if (!dir_) return;
  // What the tests started on the stack first, then the stack with its volumes.
  for (const auto& p : settings_.projects) {
    runProgram({"docker", "compose", "-p", p, "down", "-t", "1"}, neutral());
  }
  for (const auto& c : settings_.containers) runProgram({"docker", "rm", "-f", c});
  removeStack(path());
  dir_.reset();
}

base::Getenv SharedStack::adminEnv() const {
  // The home too, so that without a password of the test's own its generated one is found.
  return base::mapEnvironment(
      {{"QV_POSTGRES_PASSWORD", settings_.adminPassword}, {"QV_HOME", qvHome()}});
}

base::Getenv SharedStack::env() const {
  std::map<std::string, std::string> own = {{"QV_HOME", qvHome()}};
  if (!settings_.adminPassword.empty()) own["QV_POSTGRES_PASSWORD"] = settings_.adminPassword;
  return [own, process = base::processEnvironment()](const std::string& name) {
    auto it = own.find(name);
    return it != own.end() ? std::optional<std::string>(it->second) : process(name);
  };
}

RunOptions SharedStack::neutral() const {
  RunOptions o;
  o.dir = path();
  return o;
}

void SharedStackTest::SetUp() {
  const auto& stack = SharedStack::get();
  // The engine and images present but the stack not working is a failure, not a skip.
  if (!stack.broken().empty()) FAIL() << stack.broken();
  if (!stack.ready()) QV_PEER_MISSING(stack.why());
  auto c = docker::Client::fromEnvironment(stack.env());
  ASSERT_TRUE(c) << c.error().message();
  client_.emplace(std::move(*c));
  auto id = postgres::quorvanePostgresContainer({}, *client_);
  ASSERT_TRUE(id) << id.error().message();
  container_ = *id;
  auto a = postgres::ConnectAdmin({}, stack.adminEnv());
  ASSERT_TRUE(a) << a.error().message();
  admin_ = std::move(*a);
}

}  // namespace qv::testing
