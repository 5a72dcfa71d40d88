// PostgreSQL tools inside the stack's db container: exec output rules, secret files, clone and
// replacement with rollback, and psql sessions, against the stack brought up by qv on the
// private test engine.
#include "docker/client.hpp"
#include "postgres/admin.hpp"
#include "postgres/connection.hpp"
#include "postgres/container.hpp"
#include "postgres/replace.hpp"
#include "tests/support/pty.hpp"
#include "tests/support/run_qv.hpp"
#include "tests/support/stack.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

namespace qv::postgres {
namespace {

using testing::runProgram;

const std::string kAdminPassword = "sys'pw 1";

[[maybe_unused]] auto& kStack = testing::SharedStack::add({.adminPassword = kAdminPassword});

class PostgresContainer : public testing::SharedStackTest {
 protected:
  void TearDown() override {
    if (!client_) return;
    // No temporary file of a replacement is ever left in the container.
    auto left =
        execInContainer({}, *client_, container_, {"sh", "-c", "ls /tmp | grep '^qv-' || true"});
    ASSERT_TRUE(left) << left.error().message();
    EXPECT_EQ(*left, "");
  }

  // A provisioned database with its role, filled by `sql` run as that role.
  void provision(const std::string& name, const std::string& sql) {
    (void)DropDatabase({}, admin_, name);
    auto r = CreateDatabase({}, admin_, name, name + "-pw");
    ASSERT_TRUE(r) << r.error().message();
    if (!sql.empty()) {
      auto c = as(name);
      for (const auto& stmt : split(sql)) {
        auto e = c.exec(stmt);
        ASSERT_TRUE(e) << stmt << ": " << e.error().message();
      }
    }
  }
  static std::vector<std::string> split(const std::string& sql) {
    std::vector<std::string> out;
    std::string cur;
    std::istringstream in(sql);
    for (std::string line; std::getline(in, line);) {
      cur += line + "\n";
      if (!line.empty() && line.back() == ';') {
        out.push_back(cur);
        cur.clear();
      }
    }
    return out;
  }
  Connection as(const std::string& role, const std::string& db = "") {
    auto c = Connect({"localhost", "5432", role, role + "-pw", db.empty() ? role : db});
    EXPECT_TRUE(c) << role << ": " << c.error().message();
    return c ? std::move(*c) : Connection();
  }
  std::vector<std::string> column(Connection& c, const std::string& sql) {
    auto rows = c.query(sql);
    EXPECT_TRUE(rows) << sql << ": " << rows.error().message();
    std::vector<std::string> out;
    if (rows) {
      for (const auto& r : rows->values) out.push_back(r[0]);
    }
    return out;
  }
  std::string dbOwner(const std::string& db) {
    auto rows =
        admin_.query("SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = $1", {db});
    return rows && rows->size() == 1 ? rows->values[0][0] : "";
  }
  // Relations of the public schema whose owner is not `role`.
  std::vector<std::string> foreignOwned(const std::string& db, const std::string& role) {
    auto c = as(role, db);
    return column(c,
                  "SELECT c.relname || ':' || pg_get_userbyid(c.relowner) FROM pg_class c JOIN "
                  "pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = 'public' AND "
                  "pg_get_userbyid(c.relowner) <> current_user ORDER BY 1");
  }
};

TEST_F(PostgresContainer, ExecOutputAndExitStatus) {
  struct Case {
    std::vector<std::string> argv;
    std::string out, err;
  };
  const Case cases[] = {
      {{"sh", "-c", "printf 'out\\n\\n'; printf '  err\\n\\n' >&2"}, "out\nerr", ""},
      {{"sh", "-c", "printf 'only\\n\\n'"}, "only", ""},
      {{"sh", "-c", "printf 'e\\n' >&2"}, "e", ""},
      {{"true"}, "", ""},
      {{"sh", "-c", "echo oops >&2; exit 2"}, "", "database command exited with status 2: oops"},
      {{"sh", "-c", "exit 1"}, "", "database command exited with status 1"},
      {{"sh", "-c", "echo partial; exit 3"}, "", "database command exited with status 3: partial"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.back());
    std::string output;
    auto r = execInContainer({}, *client_, container_, c.argv, &output);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.out);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
      auto colon = c.err.find(": ");
      EXPECT_EQ(output, colon == std::string::npos ? "" : c.err.substr(colon + 2));
    }
  }
}

TEST_F(PostgresContainer, SecretFilesArePrivate) {
  const std::string path = "/tmp/qv-test-secret";
  const std::string secret = "host:5432:db:user:pa\\:ss\n";
  const auto since = std::to_string(std::time(nullptr) - 1);
  auto r = writeSecretFileInContainer({}, *client_, container_, path, secret);
  ASSERT_TRUE(r) << r.error().message();
  auto mode = execInContainer({}, *client_, container_, {"stat", "-c", "%a %s", path});
  ASSERT_TRUE(mode) << mode.error().message();
  EXPECT_EQ(*mode, "600 " + std::to_string(secret.size()));
  auto content = execInContainer({}, *client_, container_, {"cat", path});
  EXPECT_EQ(content.value_or(""), "host:5432:db:user:pa\\:ss");
  // Created exclusively: a file already there, or a link planted in its place, is never written
  // through.
  auto again = writeSecretFileInContainer({}, *client_, container_, path, "other\n");
  EXPECT_FALSE(again);
  EXPECT_EQ(execInContainer({}, *client_, container_, {"cat", path}).value_or(""),
            "host:5432:db:user:pa\\:ss");
  (void)execInContainer({}, *client_, container_, {"rm", "-f", path});
  ASSERT_TRUE(execInContainer({}, *client_, container_,
                              {"ln", "-sf", "/tmp/qv-test-aimed", "/tmp/qv-test-link"}));
  EXPECT_FALSE(
      writeSecretFileInContainer({}, *client_, container_, "/tmp/qv-test-link", "s3cret\n"));
  EXPECT_FALSE(execInContainer({}, *client_, container_, {"test", "-e", "/tmp/qv-test-aimed"}));
  (void)execInContainer({}, *client_, container_,
                        {"rm", "-f", "/tmp/qv-test-link", "/tmp/qv-test-aimed"});

  // The engine's record of every exec (its events carry the command line) shows the writing
  // command, and the secret in none of them.
  auto events =
      runProgram({"docker", "events", "--since", since, "--until",
                  std::to_string(std::time(nullptr) + 1), "--filter", "container=" + container_,
                  "--filter", "event=exec_create", "--format", "{{.Action}}"});
  ASSERT_EQ(events.code, 0) << describe(events);
  EXPECT_NE(events.out.find("cat > \"$1\" sh " + path), std::string::npos) << events.out;
  EXPECT_EQ(events.out.find("pa\\:ss"), std::string::npos) << events.out;

  // A path whose directory is missing: the shell's message, exit status 2.
  auto bad = writeSecretFileInContainer({}, *client_, container_, "/nonexistent/dir/x", "s3cret");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("credential file command exited with status 2: ", 0), 0u)
      << bad.error().message();
  EXPECT_NE(bad.error().message().find("/nonexistent/dir/x"), std::string::npos);
  EXPECT_EQ(bad.error().message().find("s3cret"), std::string::npos);
}

const char* kAppSchema = R"SQL(
CREATE TABLE users (id serial PRIMARY KEY, email text NOT NULL, name text);
CREATE TABLE orders (id bigserial PRIMARY KEY, user_id int REFERENCES users(id), total numeric);
CREATE VIEW big_orders AS SELECT * FROM orders WHERE total > 100;
CREATE FUNCTION order_count() RETURNS bigint LANGUAGE sql AS 'SELECT count(*) FROM orders';
INSERT INTO users (email, name) VALUES ('ann@shop.example', 'Ann'), ('ben@keep.dev', 'Ben'),
  ('cat@shop.example', 'Cat');
INSERT INTO orders (user_id, total) VALUES (1, 50), (1, 150), (2, 300);
)SQL";

TEST_F(PostgresContainer, CloneGivesTheTargetRoleEveryObject) {
  provision("clone_src", kAppSchema);
  provision("clone_dst", "");
  auto r = CloneDatabase(kStack.env(), {}, "clone_src", "clone_dst");
  ASSERT_TRUE(r) << r.error().message();

  EXPECT_EQ(foreignOwned("clone_dst", "clone_dst"), std::vector<std::string>{});
  auto c = as("clone_dst");
  EXPECT_EQ(column(c, "SELECT order_count()"), std::vector<std::string>{"3"});
  EXPECT_EQ(column(c, "SELECT count(*) FROM big_orders"), std::vector<std::string>{"2"});
  // The role writes to every copied table and uses the copied sequences.
  EXPECT_EQ(column(c, "INSERT INTO users (email) VALUES ('new@x.io') RETURNING id"),
            std::vector<std::string>{"4"});
  EXPECT_TRUE(c.exec("INSERT INTO orders (user_id, total) VALUES (4, 1)"));
  EXPECT_TRUE(c.exec("UPDATE users SET name = 'x'"));
  EXPECT_TRUE(c.exec("ALTER TABLE orders ADD COLUMN note text"));
  // The source is unchanged.
  auto src = as("clone_src");
  EXPECT_EQ(column(src, "SELECT count(*) FROM users"), std::vector<std::string>{"3"});

  auto missing = CloneDatabase(kStack.env(), {}, "no_such_source", "clone_dst");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("cloning database no_such_source: ", 0), 0u)
      << missing.error().message();
  EXPECT_NE(missing.error().message().find("no_such_source"), std::string::npos);
}

// Database names come from project files: one that looks like an option or like connection
// settings is still just a name to the dump and restore tools.
TEST_F(PostgresContainer, CloneTakesNamesThatLookLikeOptionsOrSettingsAsNames) {
  const std::string source = "-Fp=1 host=nowhere it's";
  const std::string target = "dbname=qv \\x -c";
  provision(source, kAppSchema);
  provision(target, "");
  auto r = CloneDatabase(kStack.env(), {}, source, target);
  ASSERT_TRUE(r) << r.error().message();
  auto c = as(target);
  EXPECT_EQ(column(c, "SELECT count(*) FROM users"), std::vector<std::string>{"3"});
  EXPECT_EQ(foreignOwned(target, target), std::vector<std::string>{});
}

class Replace : public PostgresContainer {
 protected:
  void SetUp() override {
    PostgresContainer::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    provision("snap_src", kAppSchema);
    // The project database with contents of its own that a failed replacement must keep.
    provision("proj", "CREATE TABLE former (v text);\nINSERT INTO former VALUES ('kept');");
  }
  std::string sourceURL(const std::string& password = "snap_src-pw") {
    return "postgres://snap_src:" + password + "@localhost:5432/snap_src?sslmode=disable";
  }
  void expectFormerContents() {
    auto c = as("proj");
    EXPECT_EQ(column(c, "SELECT v FROM former"), std::vector<std::string>{"kept"});
    EXPECT_EQ(column(c, "SELECT count(*) FROM pg_class WHERE relname = 'users'"),
              std::vector<std::string>{"0"});
    EXPECT_EQ(dbOwner("proj"), "proj");
    EXPECT_EQ(foreignOwned("proj", "proj"), std::vector<std::string>{});
  }
};

TEST_F(Replace, SnapshotWithAnonymisation) {
  auto n = ReplaceDatabaseFromURL({}, kStack.env(), sourceURL(), "proj", "proj", "proj-pw",
                                  {{"public", "users", "email"}}, {"keep.dev"});
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2);
  auto c = as("proj");
  auto emails = column(c, "SELECT email FROM users ORDER BY id");
  ASSERT_EQ(emails.size(), 3u);
  EXPECT_EQ(emails[0].substr(32), "@example.test");
  EXPECT_EQ(emails[1], "ben@keep.dev");
  EXPECT_NE(emails[0], emails[2]);
  EXPECT_EQ(column(c, "SELECT count(*) FROM pg_class WHERE relname = 'former'"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(foreignOwned("proj", "proj"), std::vector<std::string>{});
  EXPECT_TRUE(c.exec("INSERT INTO orders (user_id, total) VALUES (1, 5)"));

  // Without e-mail columns, and with the password only as a query parameter.
  auto again = ReplaceDatabaseFromURL(
      {}, kStack.env(),
      "postgres://snap_src@localhost:5432/snap_src?password=snap_src-pw&sslmode=disable", "proj",
      "proj", "proj-pw", {}, {});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, 0);
  auto c2 = as("proj");
  EXPECT_EQ(column(c2, "SELECT email FROM users WHERE id = 1"),
            std::vector<std::string>{"ann@shop.example"});
}

TEST_F(Replace, FailuresKeepTheFormerDatabase) {
  // A source whose restore as the project role fails part-way: event triggers need a superuser.
  (void)DropDatabase({}, admin_, "snap_bad");
  ASSERT_TRUE(CreateDatabase({}, admin_, "snap_bad", "snap_bad-pw"));
  ASSERT_TRUE(as("snap_bad").exec("CREATE TABLE t (email text)"));
  {
    auto c = Connect({"localhost", "5432", "qv", kAdminPassword, "snap_bad"});
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_TRUE(
        c->exec("CREATE FUNCTION f() RETURNS event_trigger LANGUAGE plpgsql AS "
                "'BEGIN END'"));
    ASSERT_TRUE(c->exec("CREATE EVENT TRIGGER et ON ddl_command_start EXECUTE FUNCTION f()"));
  }
  struct Case {
    std::string url;
    std::vector<EmailColumn> columns;
    std::string prefix, suffix;
  };
  const std::string wrong = sourceURL("Wr0ngPassw0rd");
  const Case cases[] = {
      {wrong, {}, "snapshotting source database: database command exited with status 1: ", ""},
      {"postgres://snap_bad:snap_bad-pw@localhost:5432/snap_bad",
       {},
       "restoring source snapshot: database command exited with status 1: ",
       " (the original database was restored)"},
      {sourceURL(),
       {{"public", "users", "email"}, {"public", "nope", "email"}},
       "anonymizing email columns: email column public.nope.email does not exist",
       " (the original database was restored)"},
      {sourceURL(),
       {{"public", "orders", "user_id"}},
       "anonymizing email columns: email column public.orders.user_id is not a string column",
       " (the original database was restored)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    auto n =
        ReplaceDatabaseFromURL({}, kStack.env(), c.url, "proj", "proj", "proj-pw", c.columns, {});
    ASSERT_FALSE(n);
    const auto& msg = n.error().message();
    EXPECT_EQ(msg.rfind(c.prefix, 0), 0u) << msg;
    EXPECT_TRUE(msg.size() >= c.suffix.size() &&
                msg.compare(msg.size() - c.suffix.size(), c.suffix.size(), c.suffix) == 0)
        << msg;
    EXPECT_EQ(msg.find("Wr0ngPassw0rd"), std::string::npos) << msg;
    expectFormerContents();
  }

  // Mismatched target names are refused before anything is looked up.
  auto mismatch =
      ReplaceDatabaseFromURL({}, kStack.env(), sourceURL(), "proj", "other", "x", {}, {});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(),
            "target database \"proj\" has user \"other\"; Quorvane can only replace databases "
            "with matching names and users");
  (void)DropDatabase({}, admin_, "snap_bad");
}

TEST_F(PostgresContainer, InteractivePsql) {
  provision("psql_db", "CREATE TABLE t (v int);\nINSERT INTO t VALUES (41);");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // psql sees a terminal without a size and would page every result.
  std::string input = "\\pset pager off\nSELECT v + 1 AS answer FROM t;\n\\q\n";
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), ssize_t(input.size()));
  ::close(fds[1]);
  std::ostringstream out;
  auto r = OpenPSQL(kStack.env(), {}, "postgres://psql_db:psql_db-pw@localhost:5432/psql_db",
                    fds[0], out);
  ::close(fds[0]);
  ASSERT_TRUE(r) << r.error().message() << "\n" << out.str();
  EXPECT_NE(out.str().find("42"), std::string::npos) << out.str();

  int none[2];
  ASSERT_EQ(::pipe(none), 0);
  ::close(none[1]);
  std::ostringstream out2;
  auto bad =
      OpenPSQL(kStack.env(), {}, "postgres://psql_db:wrong@localhost:5432/psql_db", none[0], out2);
  ::close(none[0]);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "psql exited with status 2");
  EXPECT_NE(out2.str().find("password authentication failed"), std::string::npos) << out2.str();
}

// qv sql at a terminal, typed into as a user types: the user's terminal is raw while psql runs,
// so a line is echoed once (by psql's terminal) and Ctrl-C reaches psql, which cancels the
// running query; psql's terminal has the user's window size and follows its changes; the user's
// terminal gets its settings back however the session ends.
TEST_F(PostgresContainer, SqlAtATerminal) {
  using Clock = std::chrono::steady_clock;
  provision("ptydb", "");
  const std::string root = kStack.file("ptydb");
  const std::string envFile = kStack.qvHome() + "/projects/ptydb/env";
  std::filesystem::create_directories(root);
  std::filesystem::create_directories(kStack.qvHome() + "/projects/ptydb");
  testing::writeFile(root + "/qv.yml", "project: ptydb\n");
  auto useURL = [&](const std::string& url) {
    testing::writeFile(envFile, "DATABASE_URL=" + url + "\n");
    ::chmod(envFile.c_str(), 0600);
  };
  useURL("postgres://ptydb:ptydb-pw@db:5432/ptydb");
  testing::RunOptions o = kStack.options();
  o.dir = root;
  const termios before = [] {
    testing::PtyProgram probe({"true"}, {});
    return probe.settings();
  }();
  constexpr tcflag_t kCooked = ICANON | ECHO | ISIG;
  ASSERT_EQ(before.c_lflag & kCooked, kCooked);

  testing::PtyProgram sql({testing::qvBinary(), "sql"}, o, 33, 101);
  ASSERT_TRUE(sql.started());
  ASSERT_TRUE(sql.waitFor("ptydb=> ")) << sql.screen();
  EXPECT_EQ(sql.settings().c_lflag & kCooked, 0u)
      << "the user's terminal is raw during the session";

  // The shell that psql starts reports the size of psql's terminal. Each probe ends with a
  // word of its own that only the shell's output holds, and the next is typed only after it:
  // a prompt that psql draws again on a resize must not pass for the probe's end, or the next
  // line would be typed ahead into a running shell and shown twice.
  int probes = 0;
  auto sizeInside = [&] {
    const std::string n = std::to_string(++probes);
    const std::string done = "probe" + std::to_string(1000 + probes);
    size_t mark = sql.screen().size();
    sql.type("\\! stty size; echo probe$((1000 + " + n + "))\r");
    if (!sql.waitFor(done, mark)) return std::string("no answer");
    if (!sql.waitFor("ptydb=> ", sql.screen().find(done, mark))) return std::string("no prompt");
    std::smatch m;
    std::string shown = sql.screen().substr(mark);
    static const std::regex kSize("[\r\n]([0-9]+ [0-9]+)\r\n");
    return std::regex_search(shown, m, kSize) ? m[1].str() : shown;
  };
  EXPECT_EQ(sizeInside(), "33 101");
  sql.resize(40, 120);
  std::string resized;
  for (auto until = Clock::now() + std::chrono::seconds(10); Clock::now() < until;) {
    if ((resized = sizeInside()) == "40 120") break;
  }
  EXPECT_EQ(resized, "40 120");

  // A typed line shows once.
  size_t mark = sql.screen().size();
  sql.type("SELECT 'echo' || 'once' AS said;\r");
  ASSERT_TRUE(sql.waitFor("ptydb=> ", mark)) << sql.screen();
  std::string shown = sql.screen().substr(mark);
  EXPECT_NE(shown.find("echoonce"), std::string::npos) << shown;
  size_t echoes = 0;
  for (size_t at = 0; (at = shown.find("'echo' || 'once'", at)) != std::string::npos; ++at)
    ++echoes;
  EXPECT_EQ(echoes, 1u) << shown;

  // Ctrl-C while a query runs cancels it at once and leaves the session open.
  mark = sql.screen().size();
  sql.type("SELECT pg_sleep(30);\r");
  auto running = [&] {
    auto rows = admin_.query(
        "SELECT count(*) FROM pg_stat_activity WHERE datname = 'ptydb' AND state = 'active' AND "
        "query LIKE 'SELECT pg_sleep(30)%'");
    return rows && rows->size() == 1 && rows->values[0][0] == "1";
  };
  bool started = false;
  for (auto until = Clock::now() + std::chrono::seconds(20); !started && Clock::now() < until;) {
    started = running();
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(started) << sql.screen();
  const auto sent = Clock::now();
  sql.type("\x03");
  ASSERT_TRUE(sql.waitFor("canceling statement due to user request", mark)) << sql.screen();
  EXPECT_LT(Clock::now() - sent, std::chrono::seconds(1));
  EXPECT_FALSE(running());
  ASSERT_TRUE(sql.waitFor("ptydb=> ", mark)) << sql.screen();

  sql.type("\\q\r");
  auto done = sql.finish();
  EXPECT_EQ(done.code, 0) << done.out;
  EXPECT_EQ(sql.settings().c_lflag & kCooked, kCooked) << "settings back after psql ends";

  // A session that fails gives the terminal back too, and says why.
  useURL("postgres://ptydb:wrong@db:5432/ptydb");
  testing::PtyProgram failing({testing::qvBinary(), "sql"}, o);
  auto failed = failing.finish();
  EXPECT_EQ(failed.code, 2) << failed.out;
  EXPECT_NE(failed.out.find("password authentication failed"), std::string::npos) << failed.out;
  EXPECT_NE(failed.out.find("psql exited with status 2"), std::string::npos) << failed.out;
  EXPECT_EQ(failing.settings().c_lflag & kCooked, kCooked) << "settings back after a failure";
}

}  // namespace
}  // namespace qv::postgres
