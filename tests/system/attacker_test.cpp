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

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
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

// A checkout's .env.qv reaches the central env file through project sync. qv sql takes the
// connection from the state's record, so a hostile DATABASE_URL there never reaches psql; for a
// project whose database the state does not know, the URL must be a plain PostgreSQL URL, and
// reaches psql as connection settings only, never as an option.
TEST_F(Attacker, HostileEnvFileThroughSyncThenSql) {
  const std::string aim = aimed("envqv");
  const std::string dir =
      checkout("envhostile", {{"qv.yml",
                               "project: envhostile\nhostname: envhostile.qv.test\n\nresources:\n"
                               "  postgres: true\n  s3: false\n"},
                              {".env.qv", "DATABASE_URL=-o|id > " + aim + "\n"}});
  auto sync = qv({"project", "sync"}, dir);
  ASSERT_EQ(sync.code, 0) << testing::describe(sync);
  const std::string centralEnv = kStack.qvHome() + "/projects/envhostile/env";
  ASSERT_EQ(testing::readFile(centralEnv), "DATABASE_URL=-o|id > " + aim + "\n");

  struct Case {
    std::string url, err;
  };
  const std::string allowed = "only sslmode, connect_timeout and application_name are allowed";
  const Case cases[] = {
      {"-o|id > " + aim, "scheme must be postgres or postgresql"},
      {"postgres://qv@db:5432/qv?host=/var/run/postgresql&options=-c%20log_min_messages%3Ddebug",
       "query parameter \"host\" is not allowed — " + allowed},
      {"postgres://qv@%2Fvar%2Frun%2Fpostgresql/qv", "host must be one host name or IP address"},
      {"postgres://qv:pw%0A*:*:*:qv:x@db:5432/qv", "control characters are not allowed"},
      {"postgres://qv@db:5432/qv?sslrootcert=/etc/shadow",
       "query parameter \"sslrootcert\" is not allowed — " + allowed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    testing::writeFile(centralEnv, "DATABASE_URL=" + c.url + "\n");
    auto r = qv({"sql"}, dir, "SELECT 1;\n");
    EXPECT_EQ(r.code, 1) << testing::describe(r);
    const std::string msg = "invalid DATABASE_URL for current project: " + c.err;
    EXPECT_EQ(r.err, "Error: " + msg + "\n" + msg + "\n");
    EXPECT_EQ(r.out, "");
  }

  // Once the state knows the project's database, the env file is not read at all: psql runs as
  // the project's own role on its own database.
  database("envhostile");
  testing::writeFile(centralEnv, "DATABASE_URL=-o|id > " + aim + "\n");
  auto r = qv({"sql"}, dir,
              "\\a\\t\nSELECT current_user, current_database(), usesuper FROM "
              "pg_user WHERE usename = current_user;\n");
  EXPECT_EQ(r.code, 0) << testing::describe(r);
  EXPECT_EQ(r.out, "Output format is unaligned.\nTuples only is on.\nenvhostile|envhostile|f\n");
}

// Source URLs as someone might paste them: every key but those a source needs, a host that is a
// socket directory, control characters. Each is refused before anything is stopped or dumped,
// and the message repeats no part of the URL. A URL kept off the command line (on standard
// input, or in QV_SNAPSHOT_URL) works like one given as the argument, a password full of
// separators included.
TEST_F(Attacker, HostileSourceURLs) {
  auto victim = project("urlvictim");
  ASSERT_FALSE(HasFatalFailure());
  const std::string pw = "Pw-S3cret";
  const std::string allowed = "only sslmode, connect_timeout and application_name are allowed";
  struct Case {
    std::string url, err;
  };
  const Case cases[] = {
      {"postgres://u:" + pw + "@src.example:5432/app?host=/var/run/postgresql&user=qv&dbname=x",
       "query parameter \"host\" is not allowed — " + allowed},
      {"postgres://u:" + pw + "@src.example/app?sslmode=require&hostaddr=127.0.0.1",
       "query parameter \"hostaddr\" is not allowed — " + allowed},
      {"postgres://u:" + pw + "@src.example/app?port=5432",
       "query parameter \"port\" is not allowed — " + allowed},
      {"postgres://u:" + pw + "@src.example/app?user=qv",
       "query parameter \"user\" is not allowed — " + allowed},
      {"postgres://u:" + pw + "@src.example/app?dbname=qv",
       "query parameter \"dbname\" is not allowed — " + allowed},
      {"postgres://u:" + pw + "@src.example/app?service=x",
       "query parameter \"service\" is not allowed — " + allowed},
      {"postgres://u:" + pw + "@src.example/app?passfile=/root/.pgpass",
       "query parameter \"passfile\" is not allowed — " + allowed},
      {"postgres://u:" + pw + "@src.example/app?options=-c%20x%3Dy",
       "query parameter \"options\" is not allowed — " + allowed},
      {"postgres://u:" + pw + "@src.example/app?sslrootcert=/etc/passwd",
       "query parameter \"sslrootcert\" is not allowed — " + allowed},
      {"postgres://u:" + pw + "@src.example/app?" + pw + "=1",
       "unknown query parameter — " + allowed},
      {"postgres://u:" + pw + "%0A*:*:*:qv:x@src.example/app",
       "control characters are not allowed"},
      {"postgres://u:" + pw + "@%2Fvar%2Frun%2Fpostgresql/app",
       "host must be one host name or IP address"},
      {"postgres://u:" + pw + "@a.example,b.example/app",
       "host must be one host name or IP address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    auto r = qv({"db", "snapshot", c.url, "--yes"}, victim.dir);
    EXPECT_EQ(r.code, 1) << testing::describe(r);
    const std::string msg = "invalid source database URL: " + c.err;
    EXPECT_EQ(r.err, "Error: " + msg + "\n" + msg + "\n");
    auto stdinForm = qv({"db", "snapshot", "-", "--yes"}, victim.dir, c.url + "\n");
    EXPECT_EQ(stdinForm.err, r.err);
  }
  auto none = qv({"db", "snapshot", "--yes"}, victim.dir);
  EXPECT_EQ(none.code, 1);
  EXPECT_NE(none.err.find("no source database URL — give it as the argument, as - to read it "
                          "from standard input, or in QV_SNAPSHOT_URL\n"),
            std::string::npos)
      << none.err;

  // A password with every separator of the URL and of the password file in it.
  database("urlsrc");
  const std::string tricky = "p:a\\s@s%/x?y#z";
  secret(tricky);
  sql("qv", "ALTER ROLE urlsrc PASSWORD 'p:a\\s@s%/x?y#z'");
  sql("urlsrc", "CREATE TABLE t (v text);\nINSERT INTO t VALUES ('from urlsrc')", "urlsrc", tricky);
  const std::string url =
      "postgres://urlsrc:p%3Aa%5Cs%40s%25%2Fx%3Fy%23z@localhost:5432/urlsrc?sslmode=disable";
  auto piped = qv({"db", "snapshot", "-", "--yes"}, victim.dir, url + "\n");
  EXPECT_EQ(piped.code, 0) << testing::describe(piped);
  EXPECT_EQ(sql("urlvictim", "SELECT v FROM t", "urlvictim", victim.password), "from urlsrc");
  sql("urlsrc", "UPDATE t SET v = 'again'", "urlsrc", tricky);
  auto fromEnv = qv({"db", "snapshot", "--yes"}, victim.dir, "", {{"QV_SNAPSHOT_URL", url}});
  EXPECT_EQ(fromEnv.code, 0) << testing::describe(fromEnv);
  EXPECT_EQ(sql("urlvictim", "SELECT v FROM t", "urlvictim", victim.password), "again");
  for (const auto* r : {&piped, &fromEnv}) {
    EXPECT_EQ(r->err.find("p:a"), std::string::npos) << r->err;
    EXPECT_EQ(r->out.find("p:a"), std::string::npos) << r->out;
  }
}

// qv ended while a snapshot runs, with SIGKILL or a second Ctrl-C: nothing of the operation may
// outlive it in the container once the next command has run (a second Ctrl-C removes it at
// once), and the former database, when it was being replaced, is saved to the home with the
// command that restores it.
// Checkout files that are links, devices or too large: each command that meets one names the file
// and stops, and nothing outside the checkout is read or written through it.
TEST_F(Attacker, LinkedAndOversizedCheckoutFiles) {
  const std::string outside = kStack.file("outside");
  std::filesystem::create_directories(outside);
  const std::string bashrc = outside + "/bashrc";
  testing::writeFile(bashrc, "# the user's own\nDATABASE_URL=postgres://mine@elsewhere/mine\n");
  const std::string planted = outside + "/planted";
  const std::string big(2 << 20, '#');
  const std::string declared =
      "project: NAME\nhostname: NAME.qv.test\n\nresources:\n  postgres: false\n  s3: false\n";
  auto declaration = [&](const std::string& name) {
    std::string text = declared;
    for (size_t at; (at = text.find("NAME")) != std::string::npos;) text.replace(at, 4, name);
    return text;
  };

  struct Case {
    std::string name;
    std::map<std::string, std::string> files;  // regular files of the checkout
    std::string file;                          // the hostile one
    std::string linkTo;                        // empty: `content` is written as a regular file
    std::string content;
    std::vector<std::string> args;
    std::string why;
  };
  const Case cases[] = {
      {"gitignore",
       {},
       ".gitignore",
       bashrc,
       "",
       {"project", "init", "--non-interactive", "--name", "gitignore"},
       "is a symbolic link"},
      {"yamlnew",
       {},
       "qv.yml",
       planted,
       "",
       {"project", "init", "--non-interactive", "--name", "yamlnew"},
       "is a symbolic link"},
      {"envlink",
       {{"qv.yml", declaration("envlink")}},
       ".env.qv",
       bashrc,
       "",
       {"project", "sync"},
       "is a symbolic link"},
      {"composezero",
       {{"qv.yml", declaration("composezero")}},
       "compose.yml",
       "/dev/zero",
       "",
       {"project", "up"},
       "is a symbolic link"},
      {"yamlzero", {}, "qv.yml", "/dev/zero", "", {"project", "up"}, "is a symbolic link"},
      {"composebig",
       {{"qv.yml", declaration("composebig")}},
       "compose.yml",
       "",
       big,
       {"project", "up"},
       "larger than"},
      {"yamlbig", {}, "qv.yml", "", big, {"project", "sync"}, "larger than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = checkout(c.name, c.files);
    const std::string hostile = dir + "/" + c.file;
    std::filesystem::remove(hostile);
    if (c.linkTo.empty()) {
      testing::writeFile(hostile, c.content);
    } else {
      std::filesystem::create_symlink(c.linkTo, hostile);
    }
    auto r = qv(c.args, dir);
    EXPECT_EQ(r.code, 1) << testing::describe(r);
    EXPECT_NE(r.err.find(hostile), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("DATABASE_URL=postgres://mine"), std::string::npos) << r.err;
    // Nothing was made for the project, and the link still points where it did.
    EXPECT_FALSE(std::filesystem::exists(kStack.qvHome() + "/projects/" + c.name));
    if (!c.linkTo.empty()) {
      EXPECT_TRUE(std::filesystem::is_symlink(hostile));
    }
  }
  EXPECT_EQ(testing::readFile(bashrc),
            "# the user's own\nDATABASE_URL=postgres://mine@elsewhere/mine\n");
  EXPECT_FALSE(std::filesystem::exists(planted));
}

// A checkout that names itself after the shared stack: every project command refuses it before
// it reaches Compose, and the stack's containers stay exactly as they were.
TEST_F(Attacker, ProjectNamedQvLeavesTheSharedStackAlone) {
  auto stackContainers = [&] {
    auto r = sh("docker ps -aq --no-trunc --filter label=com.docker.compose.project=qv | sort",
                kStack.path());
    EXPECT_EQ(r.code, 0) << testing::describe(r);
    return r.out;
  };
  const std::string before = stackContainers();
  ASSERT_NE(before, "");
  const std::string dir =
      checkout("stackname", {{"qv.yml", "project: qv\nresources:\n  postgres: false\n"}});
  const std::string message =
      "invalid project name \"qv\": qv is the name of the shared stack itself";
  for (const auto& args : std::vector<std::vector<std::string>>{{"project", "down"},
                                                                {"project", "up"},
                                                                {"project", "restart"},
                                                                {"project", "sync"},
                                                                {"project", "switch"}}) {
    SCOPED_TRACE(args[1]);
    auto r = qv(args, dir);
    EXPECT_EQ(r.code, 1) << testing::describe(r);
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
  }
  std::filesystem::remove(dir + "/qv.yml");
  auto init = qv({"project", "init", "--non-interactive", "--name", "qv"}, dir);
  EXPECT_EQ(init.code, 1);
  EXPECT_NE(init.err.find(message), std::string::npos) << init.err;
  EXPECT_FALSE(std::filesystem::exists(dir + "/qv.yml"));
  EXPECT_FALSE(std::filesystem::exists(kStack.qvHome() + "/projects/qv"));
  EXPECT_EQ(stackContainers(), before);
}

class Interrupted : public Attacker {
 protected:
  void SetUp() override {
    Attacker::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Each case has a victim of its own: the cases share one stack.
    static int cases = 0;
    name_ = "intvictim" + std::to_string(++cases);
    victim_ = project(name_);
    if (HasFatalFailure()) return;
    sql(name_,
        "DROP TABLE IF EXISTS former;\nCREATE TABLE former (v text);\n"
        "INSERT INTO former VALUES ('kept')",
        name_, victim_.password);
    // A source big enough that its dump and its restore can be interrupted.
    static std::string password;
    if (password.empty()) {
      password = database("bigsrc");
      sql("bigsrc",
          "CREATE TABLE pad (n int, t text);\nINSERT INTO pad SELECT g, repeat(md5(g::text), 8) "
          "FROM generate_series(1, 600000) g",
          "bigsrc", password);
    }
    password_ = password;
    secret(password_);
  }
  // Starts a snapshot from the big source, its URL on standard input, and waits until `tool`
  // works in the operation's directory.
  std::unique_ptr<testing::RunningQv> startSnapshot(const std::string& tool) {
    RunOptions o = kStack.options();
    o.dir = victim_.dir;
    o.input = "postgres://bigsrc:" + password_ + "@localhost:5432/bigsrc?sslmode=disable\n";
    auto run = std::make_unique<testing::RunningQv>(
        std::vector<std::string>{"db", "snapshot", "-", "--yes"}, o);
    EXPECT_TRUE(run->started());
    for (int i = 0; i < 1200 && !ended(run->pid()); ++i) {
      std::string ps = processes();
      if (ps.find(tool) != std::string::npos && ps.find("/tmp/qv-op.") != std::string::npos) {
        return run;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << tool << " never ran: " << run->err();
    return run;
  }
  // Two interrupts a moment apart, as a user presses Ctrl-C twice: qv ends at once, with the
  // interrupt's status, having spent no more than its short clean-up on the way out.
  RunResult secondCtrlC(testing::RunningQv& run) {
    const auto start = std::chrono::steady_clock::now();
    run.signal(SIGINT);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    run.signal(SIGINT);
    auto done = run.finish();
    EXPECT_EQ(done.code, 130) << testing::describe(done);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    return done;
  }
  // Whether the process has ended (a zombie not yet waited for counts as ended).
  static bool ended(pid_t pid) {
    std::string stat = testing::readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z';
  }
  // Command lines of every process in the db container, one per line.
  std::string processes() {
    auto r = postgres::execInContainer(
        {}, *client_, container_,
        {"sh", "-c", "for f in /proc/[0-9]*/cmdline; do tr '\\0' ' ' < $f; echo; done"});
    return r ? *r : "";
  }
  std::string operationDirs() {
    auto r = postgres::execInContainer({}, *client_, container_,
                                       {"sh", "-c", "ls -d /tmp/qv-op.* 2>/dev/null || true"});
    return r ? *r : r.error().message();
  }

  std::string name_;
  Project victim_;
  std::string password_;
};

TEST_F(Interrupted, KilledDuringTheSourceDump) {
  auto run = startSnapshot("pg_dump");
  ASSERT_FALSE(HasFatalFailure());
  run->signal(SIGKILL);
  auto done = run->finish();
  EXPECT_EQ(done.code, -1);
  // The password file and the dump are still there: nobody removed them.
  EXPECT_NE(operationDirs(), "");

  // The next command that uses the container ends the orphaned dump and removes its directory.
  auto next = qv({"sql"}, victim_.dir, "\\a\\t\nSELECT v FROM former;\n");
  EXPECT_EQ(next.code, 0) << testing::describe(next);
  EXPECT_EQ(next.out, "Output format is unaligned.\nTuples only is on.\nkept\n");
  EXPECT_EQ(operationDirs(), "");
  EXPECT_EQ(processes().find("/tmp/qv-op."), std::string::npos);
}

TEST_F(Interrupted, SecondCtrlCDuringTheSourceDump) {
  auto run = startSnapshot("pg_dump");
  ASSERT_FALSE(HasFatalFailure());
  auto done = secondCtrlC(*run);
  EXPECT_EQ(done.err.find("former contents"), std::string::npos) << done.err;
  // Removed on the way out, before any other command ran.
  EXPECT_EQ(operationDirs(), "");
  EXPECT_EQ(containerFilesHolding(password_), "");
  EXPECT_EQ(sql(name_, "SELECT v FROM former", name_, victim_.password), "kept");
}

TEST_F(Interrupted, SecondCtrlCWhileTheDatabaseIsReplaced) {
  auto run = startSnapshot("pg_restore");
  ASSERT_FALSE(HasFatalFailure());
  auto done = secondCtrlC(*run);
  const std::string backups = kStack.qvHome() + "/backups";
  const std::string kept = "qv: database \"" + name_ +
                           "\" was being replaced; its former contents "
                           "are kept in the database container at /tmp/qv-op.";
  EXPECT_NE(done.err.find(kept), std::string::npos) << done.err;
  EXPECT_NE(done.err.find("/target.dump, and the next qv sql or qv db snapshot saves them to " +
                          backups + "\n"),
            std::string::npos)
      << done.err;
  // Only the former database's snapshot stays, with what says whose it is.
  auto left =
      postgres::execInContainer({}, *client_, container_, {"sh", "-c", "cd /tmp/qv-op.* && ls"});
  EXPECT_EQ(left.value_or(""), "owner\nreplacing\ntarget.dump");

  // The next command saves it to the home and says how to restore it.
  auto next = qv({"sql"}, victim_.dir, "SELECT 1;\n");
  const std::string note = "Note: a qv that was ended while it replaced database \"" + name_ +
                           "\" "
                           "left its former contents; saved them to " +
                           backups + "/" + name_ + "-";
  auto at = next.err.find(note);
  ASSERT_NE(at, std::string::npos) << testing::describe(next);
  const std::string rest = next.err.substr(at + note.size());
  const auto path = backups + "/" + name_ + "-" + rest.substr(0, rest.find(';'));
  EXPECT_TRUE(path.ends_with(".dump")) << path;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(operationDirs(), "");
  const std::string restore = "; restore them with: ";
  ASSERT_NE(rest.find(restore), std::string::npos) << rest;
  const std::string command = rest.substr(rest.find(restore) + restore.size());
  auto restored = sh(command.substr(0, command.find('\n')), kStack.path());
  EXPECT_EQ(restored.code, 0) << testing::describe(restored);
  EXPECT_EQ(sql(name_, "SELECT v FROM former", name_, victim_.password), "kept");
}

}  // namespace
}  // namespace qv
