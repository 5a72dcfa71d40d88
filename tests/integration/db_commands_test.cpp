// qv db create / qv db rm through the built binary against a throw-away PostgreSQL server.
#include "base/json.hpp"
#include "tests/support/pg_server.hpp"
#include "tests/support/run_qv.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>
#include <regex>

namespace qv::testing {
namespace {

// The administrator password holds a quote, a blank and a backslash, so that any place that
// splices it into a connection string or a statement shows up as a failed login.
const std::string kAdminPassword = "adm'n pw\\1";

class DbCommands : public PgServerTest {
 protected:
  static void SetUpTestSuite() { startServer(kAdminPassword); }

  void SetUp() override {
    PgServerTest::SetUp();
    // The commands work only in an installed home; its stack file is all they look for here.
    writeFile(home_.file("compose.yml"), "services: {}\n");
  }

  RunOptions opts(const std::string& input = "") const {
    RunOptions o;
    o.env = server_->env();
    o.env["QV_HOME"] = home_.path();
    o.input = input;
    return o;
  }
  RunResult qv(const std::vector<std::string>& args, const std::string& input = "") const {
    return runQv(args, opts(input));
  }
  base::Json state() const {
    auto text = readFile(home_.file("state.json"));
    return text.empty() ? base::Json() : base::parse_json(text).value;
  }
  // One value from the server, as the administrator.
  std::string adminQuery(const std::string& sql) const {
    auto r = server_->psql("qv", sql);
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out.substr(0, r.out.find_last_not_of('\n') + 1);
  }
  std::string literal(const std::string& s) const {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  }
  bool databaseExists(const std::string& name) const {
    return adminQuery("SELECT count(*) FROM pg_database WHERE datname = " + literal(name)) == "1";
  }
  bool roleExists(const std::string& name) const {
    return adminQuery("SELECT count(*) FROM pg_roles WHERE rolname = " + literal(name)) == "1";
  }

  TempDir home_;
};

// base::quote of the names used here (only the double quote needs an escape).
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) out += c == '"' ? std::string("\\\"") : std::string(1, c);
  return out + "\"";
}

std::string urlFor(const std::string& name, const std::string& password) {
  return "postgres://" + name + ":" + password + "@localhost:5432/" + name + "?sslmode=disable";
}

TEST_F(DbCommands, CreateRecordsWorkingCredentialsAndRepeatsThem) {
  auto r = qv({"db", "create", "shop"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto rec = state()["databases"]["shop"];
  ASSERT_TRUE(rec.is_object()) << readFile(home_.file("state.json"));
  std::string password = rec["password"];
  EXPECT_TRUE(std::regex_match(password, std::regex("[A-Za-z0-9]{24}"))) << password;
  EXPECT_EQ(rec["name"], "shop");
  EXPECT_EQ(rec["user"], "shop");
  EXPECT_EQ(r.out,
            "Created database \"shop\" and user \"shop\".\n" + urlFor("shop", password) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(home_.file("state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The role owns its database: it logs in with the recorded password and creates objects.
  auto use = server_->psql(
      "shop", "CREATE TABLE t(x int); INSERT INTO t VALUES (1); SELECT x FROM t", "shop", password);
  EXPECT_EQ(use.code, 0) << use.err;
  EXPECT_EQ(use.out, "1\n");
  EXPECT_EQ(adminQuery("SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = 'shop'"),
            "shop");
  EXPECT_EQ(adminQuery("SELECT rolsuper OR rolcreatedb OR rolcreaterole FROM pg_roles WHERE "
                       "rolname = 'shop'"),
            "f");

  // Again: the stored record, no server work, the same credentials.
  auto again = qv({"db", "create", "shop"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, "Database \"shop\" already exists (tracked by qv).\n" +
                           urlFor("shop", password) + "\n");
  auto json = qv({"db", "create", "shop", "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(json.out, "{\n    \"name\": \"shop\",\n    \"user\": \"shop\",\n    \"password\": \"" +
                          password + "\",\n    \"connection_string\": \"" +
                          urlFor("shop", password) + "\",\n    \"exists\": true\n}\n");

  // Dropped behind qv's back: still reported from the record, without asking the server.
  adminQuery("DROP DATABASE shop");
  auto stale = runQv({"db", "create", "shop"}, [&] {
    auto o = opts();
    o.env["QV_POSTGRES_ADDR"] = "127.0.0.1:1";
    return o;
  }());
  EXPECT_EQ(stale.code, 0) << stale.err;
  EXPECT_EQ(stale.out, again.out);
}

TEST_F(DbCommands, CreateJSONOfANewDatabase) {
  auto r = qv({"db", "create", "fresh", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto doc = base::parse_json(r.out).value;
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "user", "password", "connection_string",
                                            "created_at"}));
  EXPECT_TRUE(std::regex_match(doc["created_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << doc["created_at"];
  EXPECT_EQ(doc["password"], state()["databases"]["fresh"]["password"]);
}

TEST_F(DbCommands, NamesAreKeptExactly) {
  // Case, blanks, quotes of both kinds and SQL punctuation: each name is one database and one
  // role of exactly that name, and nothing else is created or dropped.
  const std::vector<std::string> names = {"Mixed Case", "mixed case", "quo\"te", "it's; DROP",
                                          "dash-and.dot"};
  for (const auto& name : names) {
    auto r = qv({"db", "create", name});
    ASSERT_EQ(r.code, 0) << name << ": " << r.err;
    EXPECT_TRUE(databaseExists(name)) << name;
    EXPECT_TRUE(roleExists(name)) << name;
    std::string password = state()["databases"][name]["password"];
    auto login = server_->psql(name, "SELECT current_user", name, password);
    EXPECT_EQ(login.code, 0) << name << ": " << login.err;
    EXPECT_EQ(login.out, name + "\n");
  }
  for (const auto& name : names) {
    auto r = qv({"db", "rm", name, "--yes"});
    ASSERT_EQ(r.code, 0) << name << ": " << r.err;
    EXPECT_EQ(r.out, "Removed database " + quoted(name) + " and user " + quoted(name) + ".\n");
    EXPECT_FALSE(databaseExists(name)) << name;
    EXPECT_FALSE(roleExists(name)) << name;
    EXPECT_FALSE(state()["databases"].contains(name)) << name;
  }
}

TEST_F(DbCommands, UntrackedDatabaseIsNotClobberedButCanBeRemoved) {
  adminQuery("CREATE DATABASE stray");
  auto r = qv({"db", "create", "stray"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("database \"stray\" already exists in Postgres but is not tracked by qv — "
                       "refusing to clobber. If this database is safe to overwrite, remove it "
                       "manually first"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(databaseExists("stray"));
  EXPECT_FALSE(roleExists("stray"));
  EXPECT_FALSE(state().is_object() && state()["databases"].contains("stray"));

  adminQuery("CREATE USER stray");
  auto rm = qv({"db", "rm", "stray", "--yes"});
  ASSERT_EQ(rm.code, 0) << rm.err;
  EXPECT_EQ(rm.out, "Removed database \"stray\" and user \"stray\".\n");
  EXPECT_FALSE(databaseExists("stray"));
  EXPECT_FALSE(roleExists("stray"));
}

TEST_F(DbCommands, RemovingWhatDoesNotExist) {
  // Neither on the server nor in the state: a notice, and no state file is written.
  auto r = qv({"db", "rm", "ghost"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "database \"ghost\" does not exist — nothing to do\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(std::filesystem::exists(home_.file("state.json")));

  // Recorded but gone from the server: the record goes, the leftover role stays.
  ASSERT_EQ(qv({"db", "create", "gone"}).code, 0);
  adminQuery("DROP DATABASE gone");
  auto j = qv({"db", "rm", "gone", "--json"});
  ASSERT_EQ(j.code, 0) << j.err;
  EXPECT_EQ(j.out,
            "{\n    \"name\": \"gone\",\n    \"removed\": false,\n    \"notice\": \"database "
            "\\\"gone\\\" does not exist — nothing to do\"\n}\n");
  EXPECT_FALSE(state()["databases"].contains("gone"));
  EXPECT_TRUE(roleExists("gone"));
  adminQuery("DROP ROLE gone");
}

TEST_F(DbCommands, RemovalConfirmation) {
  struct Case {
    std::string input;
    bool removed;
    int code;
  };
  const Case cases[] = {
      {"\n", false, 0},  {"Yes\n", false, 0}, {"y\n", false, 0},       {"yes please\n", false, 0},
      {"yes", false, 1}, {"", false, 1},      {"  yes \t\n", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("input " + base::encode_json(c.input, -1));
    ASSERT_EQ(qv({"db", "create", "victim"}).code, 0);
    auto r = qv({"db", "rm", "victim", "--json"}, c.input);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.err.rfind("This will permanently delete database \"victim\" and user \"victim\".\n"
                          "Type \"yes\" to continue: ",
                          0),
              0u)
        << r.err;
    EXPECT_EQ(databaseExists("victim"), !c.removed);
    EXPECT_EQ(state()["databases"].contains("victim"), !c.removed);
    if (c.removed) {
      EXPECT_EQ(r.out, "{\n    \"name\": \"victim\",\n    \"removed\": true\n}\n");
    } else if (c.code == 0) {
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find("Aborted.\n"), std::string::npos);
    } else {
      // Input that is no terminal and ends before a line answers nothing.
      EXPECT_TRUE(
          r.err.ends_with("continue: \nError: standard input is not a terminal; pass "
                          "--yes\nstandard input is not a terminal; pass --yes\n"))
          << r.err;
    }
  }
}

TEST_F(DbCommands, ConcurrentCreatesAreAllRecorded) {
  const int n = 8;
  std::vector<std::future<RunResult>> runs;
  for (int i = 0; i < n; ++i) {
    runs.push_back(std::async(std::launch::async, [this, i] {
      return qv({"db", "create", "par" + std::to_string(i)});
    }));
  }
  for (auto& f : runs) {
    auto r = f.get();
    EXPECT_EQ(r.code, 0) << r.err;
  }
  auto dbs = state()["databases"];
  ASSERT_EQ(dbs.size(), size_t(n)) << dbs.dump();
  for (int i = 0; i < n; ++i) {
    std::string name = "par" + std::to_string(i);
    std::string password = dbs[name]["password"];
    auto login = server_->psql(name, "SELECT current_database()", name, password);
    EXPECT_EQ(login.code, 0) << name << ": " << login.err;
  }
  // The same name from several processes at once: one creates, the others find its record.
  std::vector<std::future<RunResult>> same;
  for (int i = 0; i < 4; ++i) {
    same.push_back(std::async(std::launch::async, [this] { return qv({"db", "create", "one"}); }));
  }
  int created = 0;
  for (auto& f : same) {
    auto r = f.get();
    EXPECT_EQ(r.code, 0) << r.err;
    created += r.out.rfind("Created database", 0) == 0;
  }
  EXPECT_EQ(created, 1);
}

TEST_F(DbCommands, UnreachableServer) {
  auto o = opts();
  o.env["QV_POSTGRES_ADDR"] = "127.0.0.1:1";
  for (auto args : {std::vector<std::string>{"db", "create", "x"},
                    std::vector<std::string>{"db", "rm", "x", "--yes"}}) {
    auto r = runQv(args, o);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(
        r.err.find("couldn't connect to postgres on 127.0.0.1:1 — is qv running? run 'qv up': "),
        std::string::npos)
        << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(home_.file("state.json")));
}

TEST_F(DbCommands, EmptyName) {
  for (auto args :
       {std::vector<std::string>{"db", "create", ""}, std::vector<std::string>{"db", "rm", ""}}) {
    auto r = qv(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("database name cannot be empty"), std::string::npos) << r.err;
  }
}

// db ls --check against the real server: a record whose database was dropped behind qv's back,
// and a database and role that qv never recorded, are marked; the administrator's own
// databases and roles are not. Other tests of this suite share the server, so their databases
// may show as unrecorded too: the checks look for lines, not the whole output.
TEST_F(DbCommands, ListCheckMarksDrift) {
  ASSERT_EQ(qv({"db", "create", "inv_keep"}).code, 0);
  ASSERT_EQ(qv({"db", "create", "inv_gone"}).code, 0);
  adminQuery("DROP DATABASE inv_gone");
  adminQuery("CREATE ROLE inv_stray LOGIN");
  adminQuery("CREATE DATABASE inv_stray OWNER inv_stray");

  auto plain = qv({"db", "ls"});
  EXPECT_EQ(plain.code, 0) << plain.err;
  EXPECT_EQ(plain.out.find("inv_stray"), std::string::npos) << plain.out;

  auto r = qv({"db", "ls", "--check"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_EQ(r.err, "");
  for (const auto& line : {std::string("\tok\n"), std::string("\tdatabase missing\n"),
                           std::string("inv_stray\t-\t-\tunrecorded database\n"),
                           std::string("inv_stray\t-\t-\tunrecorded role\n")}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << " in\n" << r.out;
  }
  EXPECT_EQ(r.out.rfind("inv_gone\tinv_gone\t", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\ninv_keep\tinv_keep\t"), std::string::npos) << r.out;
  for (const auto& admin : {"\nqv\t", "\npostgres\t", "template"}) {
    EXPECT_EQ(r.out.find(admin), std::string::npos) << admin << " in\n" << r.out;
  }

  auto json = qv({"db", "ls", "--check", "--json"});
  EXPECT_EQ(json.code, 1);
  auto doc = base::parse_json(json.out);
  ASSERT_EQ(doc.error, "") << json.out;
  ASSERT_EQ(doc.value["databases"].size(), 2u);
  EXPECT_EQ(doc.value["databases"][0]["name"], "inv_gone");
  EXPECT_EQ(doc.value["databases"][0]["drift"],
            base::parse_json(R"([{"kind": "database", "name": "inv_gone", "problem": "missing"}])")
                .value);
  EXPECT_EQ(doc.value["databases"][1]["drift"], base::Json::array());
  bool strayRole = false;
  for (const auto& d : doc.value["unrecorded"]) {
    strayRole = strayRole || (d["kind"] == "role" && d["name"] == "inv_stray");
  }
  EXPECT_TRUE(strayRole) << json.out;

  // Removing what drifted through qv brings the records back in step.
  ASSERT_EQ(qv({"db", "rm", "inv_gone", "--yes"}).code, 0);
  auto after = qv({"db", "ls", "--check", "--json"});
  auto again = base::parse_json(after.out);
  ASSERT_EQ(again.error, "") << after.out;
  ASSERT_EQ(again.value["databases"].size(), 1u);
  EXPECT_EQ(again.value["databases"][0]["drift"], base::Json::array());
}

}  // namespace
}  // namespace qv::testing
