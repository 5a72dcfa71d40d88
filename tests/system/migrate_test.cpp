// qv migrate run as the built binary: the refusals that stop it before anything changes, and a
// whole migration of a version-1 runtime that the test builds and runs on the private engine,
// followed by qv install --force and qv up on the moved data.
#include "base/json.hpp"
#include "postgres/connection.hpp"
#include "state/state.hpp"
#include "tests/support/net.hpp"
#include "tests/support/run_qv.hpp"
#include "tests/support/stack.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qv::testing {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kOperations = {
    "prepared the qv Postgres administrator",
    "stopped the legacy shared stack without removing data",
    "moved runtime state and regenerated Quorvane configuration",
    "rewrote generated project configuration for the qv network",
    "run 'qv install --force' to generate certificates, then run 'qv up'",
};
const char* const kAdminPassword = "mig'pw 2";

std::string operationLines() {
  std::string out;
  for (const auto& l : kOperations) out += l + "\n";
  return out;
}

// The command's error: standard error ends with "Error: " and the message, then the message
// again; anything before that is other output. Empty when there is none.
std::string errorMessage(const std::string& err) {
  for (size_t at = 0; at < err.size(); at = err.find('\n', at) + 1) {
    if (err.compare(at, 7, "Error: ") == 0) {
      std::string rest = err.substr(at + 7);
      size_t half = rest.size() / 2;
      if (rest.size() % 2 == 0 && half > 0 && rest.substr(0, half) == rest.substr(half) &&
          rest.back() == '\n') {
        return rest.substr(0, half - 1);
      }
    }
    if (err.find('\n', at) == std::string::npos) break;
  }
  return "";
}

// Every file below a directory with its content, for "nothing changed" checks.
std::string snapshot(const std::string& dir) {
  std::ostringstream out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out << it->path().string() << "\n";
    if (it->is_regular_file()) out << readFile(it->path().string()) << "\n";
  }
  return out.str();
}

// A machine for one test: HOME in a temporary directory, nothing else pointing elsewhere.
class Machine {
 public:
  Machine() {
    opts_.env = {{"HOME", dir_.file("home")},
                 {"CAROOT", dir_.file("caroot")},
                 {"TRUST_STORES", "nss"},
                 {"QV_POSTGRES_PASSWORD", kAdminPassword}};
    opts_.unset = {"QV_HOME",     "XDG_CONFIG_HOME",  "QV_CERTS_DIR",
                   "QV_DATA_DIR", "QV_POSTGRES_ADDR", "QV_LEGACY_POSTGRES_PASSWORD"};
    opts_.dir = dir_.path();
  }
  RunResult qv(const std::vector<std::string>& args) const { return runQv(args, opts_); }
  RunResult run(const std::vector<std::string>& argv) const { return runProgram(argv, opts_); }
  std::string legacy(const std::string& rest = "") const {
    return dir_.file("home/.config/kelvo") + rest;
  }
  std::string home(const std::string& rest = "") const {
    return dir_.file("home/.config/qv") + rest;
  }
  std::string path(const std::string& name) const { return dir_.file(name); }
  RunOptions& options() { return opts_; }

 private:
  TempDir dir_;
  RunOptions opts_;
};

// Refusals before the legacy server is asked anything: no engine and no database server is
// reachable here, so reaching either would give another error.
TEST(MigrateRefusals, StopBeforeAnythingChanges) {
  Machine m;
  m.options().env["DOCKER_HOST"] = "unix://" + m.path("no-engine.sock");
  m.options().env["QV_POSTGRES_ADDR"] = "127.0.0.1:" + std::to_string(freePort());

  // No legacy runtime.
  auto none = m.qv({"migrate"});
  EXPECT_EQ(none.code, 1) << describe(none);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(errorMessage(none.err), "no Kelvo runtime found at " + m.legacy()) << none.err;

  writeFile(m.legacy("/compose.yml"), "services: {}\n");
  writeFile(m.legacy("/state.json"), "{\"version\": 4}");
  const std::string before = snapshot(m.legacy());

  // QV_HOME naming the legacy runtime, also by another spelling of the same path.
  for (const std::string& qvHome : {m.legacy(), m.legacy("/"), m.legacy("/../kelvo/.")}) {
    SCOPED_TRACE(qvHome);
    RunOptions o = m.options();
    o.env["QV_HOME"] = qvHome;
    auto r = runQv({"migrate", "--json"}, o);
    EXPECT_EQ(r.code, 1) << describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(errorMessage(r.err),
              "QV_HOME points at the legacy runtime; unset it before migrating");
  }

  // The legacy server down: step one of the work fails, nothing moves and the new home's
  // parent is not made.
  {
    RunOptions o = m.options();
    o.env["QV_HOME"] = m.path("new/parent/qv");
    auto r = runQv({"migrate"}, o);
    EXPECT_EQ(r.code, 1) << describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(errorMessage(r.err).rfind("connecting to the legacy Postgres administrator: ", 0), 0u)
        << r.err;
    EXPECT_FALSE(fs::exists(m.path("new")));
  }

  // A current runtime already there.
  fs::create_directories(m.home());
  auto exists = m.qv({"migrate"});
  EXPECT_EQ(exists.code, 1) << describe(exists);
  EXPECT_EQ(errorMessage(exists.err),
            "quorvane runtime already exists at " + m.home() + " — refusing to merge state");
  EXPECT_TRUE(fs::is_empty(m.home()));
  fs::remove(m.home());

  EXPECT_EQ(snapshot(m.legacy()), before);
  EXPECT_FALSE(fs::exists(m.home()));
}

// The two homes on different file systems: refused before the legacy server is asked (which
// would fail here with a connection error) and before the old stack is stopped.
TEST(MigrateRefusals, HomesOnDifferentFileSystems) {
  Machine m;
  m.options().env["DOCKER_HOST"] = "unix://" + m.path("no-engine.sock");
  m.options().env["QV_POSTGRES_ADDR"] = "127.0.0.1:" + std::to_string(freePort());
  writeFile(m.legacy("/compose.yml"), "services: {}\n");
  struct stat shm, tmp;
  if (::stat("/dev/shm", &shm) != 0 || ::stat(m.legacy().c_str(), &tmp) != 0 ||
      shm.st_dev == tmp.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  char tmpl[] = "/dev/shm/qv-migrate-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string other = tmpl;
  m.options().env["QV_HOME"] = other + "/missing/qv";
  auto r = m.qv({"migrate"});
  fs::remove_all(other);
  EXPECT_EQ(r.code, 1) << describe(r);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(errorMessage(r.err), "cannot move runtime from " + m.legacy() + " to " + other +
                                     "/missing/qv: " + m.legacy() + " and " + other +
                                     " are on different file systems, and the runtime moves in one "
                                     "rename; nothing was changed");
  EXPECT_TRUE(fs::exists(m.legacy("/compose.yml")));
}

// The legacy stack's files: PostgreSQL as the version-1 runtime ran it, with its administrator
// kelvo and the legacy password, its data in the legacy home's data directory.
const char* const kLegacyStack =
    "services:\n"
    "    db:\n"
    "        image: qv-test/postgres:15\n"
    "        ports:\n"
    "            - \"127.0.0.1:5432:5432\"\n"
    "        environment:\n"
    "            POSTGRES_USER: kelvo\n"
    "            POSTGRES_PASSWORD: qozu\n"
    "            POSTGRES_DB: kelvo\n"
    "        volumes:\n"
    "            - ./data/postgres:/var/lib/postgresql\n"
    "        healthcheck:\n"
    "            test: [\"CMD-SHELL\", \"pg_isready -U kelvo\"]\n"
    "            interval: 1s\n"
    "            retries: 60\n"
    "        networks:\n"
    "            - kelvo\n"
    "networks:\n"
    "    kelvo:\n"
    "        name: kelvo\n";

class Migrate : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto problem = stackEngineProblem()) QV_PEER_MISSING(*problem);
    if (auto problem = composeProblem()) QV_PEER_MISSING(*problem);
    if (auto problem = missingImages({"qv-test/postgres:15", "qv-test/standin-mail:local"})) {
      QV_PEER_MISSING(*problem);
    }
    removeStacks();
    cleanup_ = true;
  }
  void TearDown() override {
    if (cleanup_) removeStacks();
  }
  void removeStacks() {
    removeProject("kelvo", neutral_.path());
    removeStack(neutral_.path());
  }

  static postgres::ConnSettings server(const std::string& user, const std::string& password,
                                       const std::string& db) {
    return {"localhost", "5432", user, password, db};
  }

  // Waits until the server on port 5432 lets the user in.
  static base::Result<postgres::Connection> waitFor(const postgres::ConnSettings& s) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (true) {
      auto c = postgres::Connect(s);
      if (c || std::chrono::steady_clock::now() > deadline) return c;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }

  std::vector<std::string> containers(const std::string& project) {
    auto r = runProgram({"docker", "ps", "-a", "--filter",
                         "label=com.docker.compose.project=" + project, "--format", "{{.Names}}"});
    EXPECT_EQ(r.code, 0) << describe(r);
    std::vector<std::string> out;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  TempDir neutral_;
  bool cleanup_ = false;
};

TEST_F(Migrate, VersionOneRuntimeMovesAndRunsAgain) {
  Machine m;
  const std::string L = m.legacy();
  const std::string N = m.home();
  const std::string checkout = m.path("src/shop");

  // The legacy runtime: its stack, a project database with rows, the project's central files,
  // the state and a checkout with its declaration.
  writeFile(L + "/compose.yml", kLegacyStack);
  auto up = m.run({"docker", "compose", "-p", "kelvo", "-f", L + "/compose.yml",
                   "--project-directory", L, "up", "-d"});
  ASSERT_EQ(up.code, 0) << describe(up);
  {
    auto admin = waitFor(server("kelvo", "qozu", "kelvo"));
    ASSERT_TRUE(admin) << admin.error().message();
    for (const char* sql :
         {"CREATE ROLE shop LOGIN PASSWORD 'shop-pw'", "CREATE DATABASE shop OWNER shop"}) {
      auto r = admin->exec(sql);
      ASSERT_TRUE(r) << sql << ": " << r.error().message();
    }
    auto shop = postgres::Connect(server("shop", "shop-pw", "shop"));
    ASSERT_TRUE(shop) << shop.error().message();
    for (const char* sql : {"CREATE TABLE items (id int PRIMARY KEY, name text)",
                            "INSERT INTO items VALUES (1, 'anvil'), (2, 'kelvo kettle')"}) {
      auto r = shop->exec(sql);
      ASSERT_TRUE(r) << sql << ": " << r.error().message();
    }
  }
  writeFile(L + "/projects/shop/compose.kelvo.yml",
            "# Generated by kelvo. Do not edit directly.\n"
            "services:\n"
            "  web:\n"
            "    env_file:\n"
            "      - " +
                L +
                "/projects/shop/env\n"
                "    networks:\n"
                "      - kelvo\n"
                "    labels:\n"
                "      - \"traefik.docker.network=kelvo\"\n"
                "      - \"traefik.http.routers.shop-web.rule=Host(`shop.kelvo.test`)\"\n"
                "networks:\n"
                "  kelvo:\n"
                "    external: true\n");
  writeFile(L + "/projects/shop/env",
            "DATABASE_URL=postgres://shop:shop-pw@db:5432/shop?sslmode=disable\n"
            "KELVO_PROJECT=shop\n"
            "APP_URL=https://shop.kelvo.test\n");
  ::chmod((L + "/projects/shop/env").c_str(), 0600);
  state::State legacyState = state::DefaultState();
  legacyState.databases["shop"] = {"shop", "shop", "shop-pw", {}};
  legacyState.projects["shop"] = {"shop", checkout, L + "/projects/shop", {}};
  // A fork whose worktree was deleted since: it must not stop the migration.
  legacyState.forks["shop-x"] = {
      "shop-x", "shop", m.path("src/shop-x"), "shop_x", L + "/projects/shop-x", "shop-x.kelvo.test",
      {},       {}};
  writeFile(L + "/state.json", state::Encode(legacyState));
  writeFile(checkout + "/kelvo.yml",
            "project: shop\nhostname: shop.kelvo.test\n\nresources:\n  postgres: true\n");

  // The legacy password is a setting: a wrong one stops the command at once.
  {
    RunOptions o = m.options();
    o.env["QV_LEGACY_POSTGRES_PASSWORD"] = "not-the-password";
    auto wrong = runQv({"migrate"}, o);
    EXPECT_EQ(wrong.code, 1) << describe(wrong);
    EXPECT_EQ(errorMessage(wrong.err).rfind("connecting to the legacy Postgres administrator: ", 0),
              0u)
        << wrong.err;
    EXPECT_TRUE(fs::exists(L + "/state.json"));
    EXPECT_FALSE(fs::exists(N));
    EXPECT_EQ(containers("kelvo"), std::vector<std::string>{"kelvo-db-1"});
  }

  auto migrate = m.qv({"migrate", "--json"});
  ASSERT_EQ(migrate.code, 0) << describe(migrate);
  base::Json want = base::Json::object();
  want["from"] = L;
  want["to"] = N;
  want["operations"] = kOperations;
  EXPECT_EQ(migrate.out, base::encode_json(want, 4) + "\n");
  EXPECT_EQ(migrate.err, "");

  // The legacy containers and network are gone; the data moved with the runtime.
  EXPECT_TRUE(containers("kelvo").empty());
  EXPECT_NE(m.run({"docker", "network", "inspect", "kelvo"}).code, 0);
  EXPECT_FALSE(fs::exists(L));
  EXPECT_TRUE(fs::exists(N + "/data/postgres/15/docker/PG_VERSION"));

  // Generated project files: renamed and rewritten, modes kept.
  EXPECT_FALSE(fs::exists(N + "/projects/shop/compose.kelvo.yml"));
  EXPECT_EQ(readFile(N + "/projects/shop/compose.qv.yml"),
            "# Generated by qv. Do not edit directly.\n"
            "services:\n"
            "  web:\n"
            "    env_file:\n"
            "      - " +
                N +
                "/projects/shop/env\n"
                "    networks:\n"
                "      - qv\n"
                "    labels:\n"
                "      - \"traefik.docker.network=qv\"\n"
                "      - \"traefik.http.routers.shop-web.rule=Host(`shop.qv.test`)\"\n"
                "networks:\n"
                "  qv:\n"
                "    external: true\n");
  EXPECT_EQ(readFile(N + "/projects/shop/env"),
            "DATABASE_URL=postgres://shop:shop-pw@db:5432/shop?sslmode=disable\n"
            "QV_PROJECT=shop\n"
            "APP_URL=https://shop.qv.test\n");
  EXPECT_EQ(fs::status(N + "/projects/shop/env").permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write);

  // The state: paths moved, records otherwise as they were.
  auto after = state::Decode(readFile(N + "/state.json"));
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->projects["shop"].config_dir, N + "/projects/shop");
  EXPECT_EQ(after->projects["shop"].active_path, checkout);
  EXPECT_EQ(after->forks["shop-x"].config_dir, N + "/projects/shop-x");
  EXPECT_EQ(after->databases["shop"].password, "shop-pw");

  // The declaration converted in the checkout.
  EXPECT_FALSE(fs::exists(checkout + "/kelvo.yml"));
  EXPECT_EQ(readFile(checkout + "/qv.yml"),
            "project: shop\nhostname: shop.qv.test\n\nresources:\n  postgres: true\n");

  // The current stack files are installed.
  for (const char* f : {"/compose.yml", "/compose.local.yml", "/traefik/traefik.yml",
                        "/traefik/dynamic/tls.yml", "/config.json"}) {
    EXPECT_TRUE(fs::exists(N + f)) << f;
  }

  // Nothing is left to migrate.
  auto again = m.qv({"migrate"});
  EXPECT_EQ(again.code, 1) << describe(again);
  EXPECT_EQ(errorMessage(again.err), "no Kelvo runtime found at " + L);

  // The moved data runs under the current stack: the project's rows are there, the qv
  // administrator works, and a new database can be provisioned.
  auto install = m.qv({"install", "--force"});
  ASSERT_EQ(install.code, 0) << describe(install);
  useTestImages(N);
  auto qvUp = m.qv({"up"});
  ASSERT_EQ(qvUp.code, 0) << describe(qvUp);
  {
    auto admin = waitFor(server("qv", kAdminPassword, "qv"));
    ASSERT_TRUE(admin) << admin.error().message();
    auto super = admin->query("SELECT rolsuper FROM pg_roles WHERE rolname = current_user");
    ASSERT_TRUE(super) << super.error().message();
    EXPECT_EQ(super->values, (std::vector<std::vector<std::string>>{{"t"}}));
    auto shop = postgres::Connect(server("shop", "shop-pw", "shop"));
    ASSERT_TRUE(shop) << shop.error().message();
    auto rows = shop->query("SELECT id, name FROM items ORDER BY id");
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_EQ(rows->values,
              (std::vector<std::vector<std::string>>{{"1", "anvil"}, {"2", "kelvo kettle"}}));
  }
  auto create = m.qv({"db", "create", "fresh", "--json"});
  EXPECT_EQ(create.code, 0) << describe(create);
  auto doc = base::parse_json(create.out);
  ASSERT_EQ(doc.error, "") << create.out;
  EXPECT_EQ(doc.value.value("name", ""), "fresh") << create.out;
  EXPECT_FALSE(doc.value.contains("exists")) << create.out;

  // Another machine's legacy runtime on the same server, where the qv administrator already
  // exists with another password: it stays as it is, and the text output is the five lines.
  Machine second;
  second.options().env["QV_POSTGRES_PASSWORD"] = "another-password";
  writeFile(second.legacy("/compose.yml"), kLegacyStack);
  auto text = second.qv({"migrate"});
  ASSERT_EQ(text.code, 0) << describe(text);
  EXPECT_EQ(text.out, operationLines());
  EXPECT_TRUE(fs::exists(second.home("/state.json")));
  EXPECT_FALSE(fs::exists(second.legacy()));
  auto stillAdmin = postgres::Connect(server("qv", kAdminPassword, "qv"));
  EXPECT_TRUE(stillAdmin) << stillAdmin.error().message();
}

}  // namespace
}  // namespace qv::testing
