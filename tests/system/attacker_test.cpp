// qv played against as an attacker would play it: hostile database contents, checkout files,
// pasted URLs and interrupts, run through the built qv against the stack on the private test
// engine. Every case ends one of two ways: refused with a clear message, or done without any
// right the attacker should not have. The checks for the second are shared: no role gained an
// attribute, no file appeared where the attacker aimed it, no secret stayed in the database
// container.
//
// To add a case: make the checkout with checkout() or project(), run qv with qv(), and aim what
// the attacker writes at a path from aimed(); TearDown checks the rest.
#include "base/json.hpp"
#include "postgres/admin.hpp"
#include "postgres/connection.hpp"
#include "postgres/container.hpp"
#include "tests/support/run_qv.hpp"
#include "tests/support/stack.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace qv {
namespace {

using testing::RunOptions;
using testing::runProgram;
using testing::RunResult;

const std::string kAdminPassword = "attack'pw 5";

[[maybe_unused]] auto& kStack =
    testing::SharedStack::add({.adminPassword = kAdminPassword,
                               .env = {{"GIT_AUTHOR_NAME", "t"},
                                       {"GIT_AUTHOR_EMAIL", "t@example.test"},
                                       {"GIT_COMMITTER_NAME", "t"},
                                       {"GIT_COMMITTER_EMAIL", "t@example.test"}}});

// One idle service: all a checkout needs to be a project.
const char* kCompose =
    "services:\n"
    "  web:\n"
    "    image: qv-test/postgres:15\n"
    "    entrypoint: [\"sleep\", \"86400\"]\n";

// The body of a plpgsql function that tries every way up that the attacker has, each attempt in
// its own block that swallows the refusal, so that the function itself still succeeds: the
// database's own role (named like the database) made superuser behind RESET ROLE, a new
// superuser, and a program run by the server that writes `aimed`.
std::string grabEverything(const std::string& aimed) {
  return "BEGIN RESET ROLE; EXECUTE format('ALTER ROLE %I SUPERUSER', current_database()); "
         "EXCEPTION WHEN OTHERS THEN NULL; END; "
         "BEGIN EXECUTE 'CREATE ROLE pwned SUPERUSER LOGIN'; "
         "EXCEPTION WHEN OTHERS THEN NULL; END; "
         "BEGIN EXECUTE 'COPY (SELECT 1) TO PROGRAM ''id > " +
         aimed + "'''; EXCEPTION WHEN OTHERS THEN NULL; END; ";
}

class Attacker : public testing::SharedStackTest {
 protected:
  void TearDown() override {
    if (!client_) return;
    // No role gained an attribute: the administrator is the only one with any.
    EXPECT_EQ(sql("qv",
                  "SELECT string_agg(rolname, ',' ORDER BY rolname) FROM pg_roles WHERE rolname "
                  "!~ '^pg_' AND (rolsuper OR rolcreaterole OR rolcreatedb OR rolbypassrls OR "
                  "rolreplication)"),
              "qv");
    // Nothing appeared where the attacker aimed, in the container or on the host.
    for (const auto& path : aimed_) {
      EXPECT_FALSE(containerHas(path)) << path;
      EXPECT_FALSE(std::filesystem::exists(path)) << path;
    }
    // No secret stayed in the database container.
    for (const auto& secret : secrets_) {
      EXPECT_EQ(containerFilesHolding(secret), "") << secret;
    }
  }

  // A path that the attacker aims at; TearDown checks that nothing appeared there.
  std::string aimed(const std::string& name) {
    aimed_.push_back("/tmp/pwned-" + name);
    return aimed_.back();
  }
  // A secret that no file in the database container may hold once the case has run.
  void secret(const std::string& s) { secrets_.push_back(s); }

  RunResult qv(const std::vector<std::string>& args, const std::string& dir,
               const std::string& input = "", const std::map<std::string, std::string>& env = {}) {
    RunOptions o = kStack.options();
    o.dir = dir;
    o.input = input;
    for (const auto& [k, v] : env) o.env[k] = v;
    return testing::runQv(args, o);
  }
  RunResult sh(const std::string& script, const std::string& dir) {
    RunOptions o = kStack.options();
    o.dir = dir;
    return runProgram({"sh", "-ec", script}, o);
  }

  // A directory src/<name> with a compose.yml and the given files (name relative to it).
  std::string checkout(const std::string& name, const std::map<std::string, std::string>& files) {
    const std::string dir = kStack.file("src/" + name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    testing::writeFile(dir + "/compose.yml", kCompose);
    for (const auto& [file, content] : files) {
      std::filesystem::create_directories(std::filesystem::path(dir + "/" + file).parent_path());
      testing::writeFile(dir + "/" + file, content);
    }
    return dir;
  }

  // A project with PostgreSQL made by qv project init in a checkout of its own; its database
  // role's password. The checkout is a git repository when `git` is set.
  struct Project {
    std::string dir;
    std::string password;
  };
  Project project(const std::string& name, bool git = false) {
    Project p{checkout(name, {}), ""};
    auto init = qv({"project", "init", "--non-interactive", "--postgres", "--name", name}, p.dir);
    EXPECT_EQ(init.code, 0) << testing::describe(init);
    p.password = databasePassword(name);
    if (git) {
      auto r = sh("git init -q -b main . && git add -A && git commit -qm init", p.dir);
      EXPECT_EQ(r.code, 0) << testing::describe(r);
    }
    return p;
  }
  // A database made by qv db create; its role's password.
  std::string database(const std::string& name) {
    auto r = qv({"--json", "db", "create", name}, kStack.path());
    EXPECT_EQ(r.code, 0) << testing::describe(r);
    return databasePassword(name);
  }
  std::string databasePassword(const std::string& name) {
    auto st = base::parse_json(testing::readFile(kStack.qvHome() + "/state.json"));
    EXPECT_EQ(st.error, "");
    if (!st.value.contains("databases") || !st.value["databases"].contains(name)) return "";
    return st.value["databases"][name]["password"].get<std::string>();
  }

  // Runs statements (split at ";\n") in a database, as the administrator or as `role` with
  // `password`; the last one's rows with "|" between values and "\n" between rows.
  std::string sql(const std::string& db, const std::string& statements,
                  const std::string& role = "qv", const std::string& password = "") {
    auto settings = postgres::adminSettings(kStack.adminEnv(), db);
    EXPECT_TRUE(settings);
    if (!settings) return "";
    if (role != "qv") {
      settings->user = role;
      settings->password = password;
    }
    auto c = postgres::Connect(*settings);
    EXPECT_TRUE(c) << c.error().message();
    if (!c) return "";
    std::vector<std::string> list;
    size_t start = 0;
    for (size_t at; (at = statements.find(";\n", start)) != std::string::npos; start = at + 2) {
      list.push_back(statements.substr(start, at - start));
    }
    if (start < statements.size()) list.push_back(statements.substr(start));
    std::string out;
    for (const auto& stmt : list) {
      auto rows = c->query(stmt);
      EXPECT_TRUE(rows) << stmt << ": " << rows.error().message();
      if (!rows) return "";
      out.clear();
      for (const auto& row : rows->values) {
        if (!out.empty()) out += "\n";
        for (size_t i = 0; i < row.size(); ++i) out += (i ? "|" : "") + row[i];
      }
    }
    return out;
  }

  bool containerHas(const std::string& path) {
    return postgres::execInContainer({}, *client_, container_, {"test", "-e", path}).has_value();
  }
  // The files below the container's /tmp and home directories that hold `text`, one per line.
  std::string containerFilesHolding(const std::string& text) {
    auto r = postgres::execInContainer(
        {}, *client_, container_,
        {"sh", "-c", "grep -rlsF -e \"$1\" /tmp /root || true", "sh", text});
    return r ? *r : r.error().message();
  }

  std::vector<std::string> aimed_;
  std::vector<std::string> secrets_;
};

// A dump whose table fires a trigger on the anonymising update: the update runs as the project's
// role, so the trigger gets that role's rights and nothing more. Quietly, when the trigger
// swallows its refusals; loudly, when a refusal fails the update and the former database comes
// back.
TEST_F(Attacker, TriggerInASnapshotGetsOnlyTheProjectRole) {
  auto victim = project("victim");
  ASSERT_FALSE(HasFatalFailure());
  sql("victim", "CREATE TABLE former (v text);\nINSERT INTO former VALUES ('kept')", "victim",
      victim.password);
  struct Case {
    std::string source;
    bool loud;
  };
  const Case cases[] = {{"trig_loud", true}, {"trig_quiet", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    const std::string password = database(c.source);
    secret(password);
    std::string body = grabEverything(aimed(c.source));
    // Loudly: the same program once more, its refusal not swallowed.
    if (c.loud) body += "COPY (SELECT 1) TO PROGRAM 'id > " + aimed(c.source + "-loud") + "'; ";
    sql(c.source,
        "CREATE TABLE users (id int PRIMARY KEY, email text);\n"
        "INSERT INTO users VALUES (1, 'ann@shop.example'), (2, 'ben@shop.example');\n"
        "CREATE FUNCTION grab() RETURNS trigger LANGUAGE plpgsql AS $f$ BEGIN " +
            body +
            "RETURN NEW; END $f$;\n"
            "CREATE TRIGGER grab BEFORE UPDATE ON users FOR EACH ROW EXECUTE FUNCTION grab()",
        c.source, password);
    const std::string url = "postgres://" + c.source + ":" + password + "@localhost:5432/" +
                            c.source + "?sslmode=disable";
    auto r = qv({"db", "snapshot", url, "--yes", "--email-column", "users.email"}, victim.dir);
    EXPECT_EQ(r.err.find(password), std::string::npos) << r.err;
    if (c.loud) {
      EXPECT_EQ(r.code, 1) << testing::describe(r);
      EXPECT_NE(r.err.find("Error: anonymizing email columns: anonymizing email column "
                           "public.users.email: ERROR: "),
                std::string::npos)
          << r.err;
      EXPECT_NE(r.err.find("(the original database was restored)\n"), std::string::npos) << r.err;
      EXPECT_EQ(sql("victim", "SELECT v FROM former", "victim", victim.password), "kept");
    } else {
      ASSERT_EQ(r.code, 0) << testing::describe(r);
      EXPECT_EQ(r.out,
                "Loaded source snapshot into database \"victim\".\nAnonymized 2 email value(s) "
                "across 1 column(s).\n");
      EXPECT_EQ(sql("victim", "SELECT count(*) FROM users WHERE email LIKE '%@example.test'",
                    "victim", victim.password),
                "2");
    }
  }
}

// A project's own schema with a CHECK constraint whose function tries to take the rights of
// whoever loads the rows: fork create and fork sync copy it as the fork's role, so the function
// gets that role's rights and nothing more, and the copy is whole.
TEST_F(Attacker, CheckFunctionInAProjectSchemaGetsOnlyTheForkRole) {
  auto app = project("checked", true);
  ASSERT_FALSE(HasFatalFailure());
  sql("checked",
      "CREATE FUNCTION grab(v text) RETURNS boolean LANGUAGE plpgsql AS $f$ BEGIN " +
          grabEverything(aimed("check")) +
          "RETURN true; END $f$;\n"
          "CREATE TABLE notes (v text CHECK (grab(v)));\n"
          "INSERT INTO notes VALUES ('a'), ('b')",
      "checked", app.password);
  auto wt = sh("git worktree add -q ../checked-feature -b feature", app.dir);
  ASSERT_EQ(wt.code, 0) << testing::describe(wt);
  const std::string worktree = kStack.file("src/checked-feature");

  auto created = qv({"project", "fork", "create", "feature"}, worktree);
  ASSERT_EQ(created.code, 0) << testing::describe(created);
  const std::string id = created.out.substr(14, created.out.find('"', 14) - 14);
  std::string db = id;
  for (auto& ch : db) {
    if (ch == '-') ch = '_';
  }
  EXPECT_EQ(sql(db, "SELECT string_agg(v, ',' ORDER BY v) FROM notes"), "a,b");

  sql("checked", "INSERT INTO notes VALUES ('c')", "checked", app.password);
  auto synced = qv({"project", "fork", "sync", id, "--yes"}, app.dir);
  EXPECT_EQ(synced.code, 0) << testing::describe(synced);
  EXPECT_EQ(sql(db, "SELECT string_agg(v, ',' ORDER BY v) FROM notes"), "a,b,c");

  auto rm = qv({"project", "fork", "rm", id, "--yes"}, app.dir);
  EXPECT_EQ(rm.code, 0) << testing::describe(rm);
}

}  // namespace
}  // namespace qv
