// The postgres module's administration and anonymisation against a throw-away server.
#include "postgres/admin.hpp"
#include "postgres/anonymize.hpp"
#include "postgres/connection.hpp"
#include "tests/support/pg_server.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

namespace qv::postgres {
namespace {

using testing::PgServer;

// One PostgreSQL server serves the whole suite, started with the administrator password admin'pw;
// if it cannot start, why_ keeps the reason and every test is reported as a missing peer from
// SetUp. Each test gets its own administrator connection, built from the server's environment.
class PostgresAdmin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = PgServer::start("admin'pw", &why_).release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!server_) QV_PEER_MISSING("PostgreSQL test server: " + why_);
    // env_ holds the server's environment; ConnectAdmin and AnonymizeEmailColumns read the
    // administrator settings from it.
    env_ = base::mapEnvironment(server_->env());
    auto c = ConnectAdmin({}, env_);
    ASSERT_TRUE(c) << c.error().message();
    admin_ = std::move(*c);
  }

  // The single value of a query as the administrator, on database `db`.
  std::string value(const std::string& sql, const std::string& db = "qv") {
    // Runs as the administrator through psql and strips trailing newlines; an output of newlines
    // only gives an empty string, because npos + 1 wraps to 0.
    auto r = server_->psql(db, sql);
    EXPECT_EQ(r.code, 0) << sql << ": " << r.err;
    return r.out.substr(0, r.out.find_last_not_of('\n') + 1);
  }
  std::string owner(const std::string& db) {
    // Gives an empty string when the database is missing or the query fails, so callers'
    // comparisons fail instead of indexing an empty result.
    auto rows =
        admin_.query("SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = $1", {db});
    return rows && rows->size() == 1 ? rows->values[0][0] : "";
  }
  bool roleExists(const std::string& role) {
    auto rows = admin_.query("SELECT 1 FROM pg_roles WHERE rolname = $1", {role});
    return rows && rows->size() == 1;
  }

  static PgServer* server_;
  static std::string why_;
  base::Getenv env_;  // the server's administrator settings
  Connection admin_;
};

PgServer* PostgresAdmin::server_ = nullptr;
std::string PostgresAdmin::why_;

TEST_F(PostgresAdmin, ExistenceIsCaseSensitive) {
  // CreateDatabase also creates a role of the same name that owns the database, and DropDatabase
  // removes both, as the owner and role checks below show; "casedb" must not match "CaseDB".
  ASSERT_TRUE(CreateDatabase({}, admin_, "CaseDB", "pw"));
  EXPECT_EQ(DatabaseExists({}, admin_, "CaseDB").value_or(false), true);
  EXPECT_EQ(DatabaseExists({}, admin_, "casedb").value_or(true), false);
  EXPECT_EQ(owner("CaseDB"), "CaseDB");
  ASSERT_TRUE(DropDatabase({}, admin_, "CaseDB"));
  EXPECT_FALSE(DatabaseExists({}, admin_, "CaseDB").value_or(true));
  EXPECT_FALSE(roleExists("CaseDB"));
}

TEST_F(PostgresAdmin, PasswordsAreStoredUnchanged) {
  // Each password holds a character that SQL quoting must survive. The names "pw" plus length give
  // pw4, pw11, pw10 and pw6, so each pass creates its own database and role; the psql login with
  // that role and password proves the password was stored as given.
  for (std::string pw : {"it's", "two''quotes", "back\\slash", "sp ace"}) {
    std::string name = "pw" + std::to_string(pw.size());
    auto r = CreateDatabase({}, admin_, name, pw);
    ASSERT_TRUE(r) << r.error().message();
    auto login = server_->psql(name, "SELECT current_user", name, pw);
    EXPECT_EQ(login.code, 0) << pw << ": " << login.err;
    ASSERT_TRUE(DropDatabase({}, admin_, name));
  }
}

TEST_F(PostgresAdmin, DropsAreRepeatableAndDropOnlyKeepsTheRole) {
  // Neither database nor role: both removals succeed.
  EXPECT_TRUE(DropDatabase({}, admin_, "nowhere"));
  EXPECT_TRUE(DropDatabaseOnly({}, admin_, "nowhere"));

  ASSERT_TRUE(CreateDatabase({}, admin_, "keeprole", "pw"));
  // A session of the role itself is ended by the drop.
  std::thread holder([&] { server_->psql("keeprole", "SELECT pg_sleep(30)", "keeprole", "pw"); });
  // Polls up to 100 times, 50 ms apart (about 5 s), until the holder's session shows in
  // pg_stat_activity, so the drop really meets a connected session.
  for (int i = 0; i < 100 && value("SELECT count(*) FROM pg_stat_activity WHERE datname = "
                                   "'keeprole'") == "0";
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto dropped = DropDatabaseOnly({}, admin_, "keeprole");
  // Joined before any ASSERT, since a failing ASSERT would return and destroy a joinable
  // std::thread, which calls std::terminate.
  holder.join();
  ASSERT_TRUE(dropped) << dropped.error().message();
  EXPECT_FALSE(DatabaseExists({}, admin_, "keeprole").value_or(true));
  EXPECT_TRUE(roleExists("keeprole"));

  // The role left behind makes a new creation fail at the role step; the database stays.
  auto again = CreateDatabase({}, admin_, "keeprole", "pw");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "creating user keeprole: ERROR: role \"keeprole\" already exists (SQLSTATE 42710)");
  // The database from the failed creation remains and is owned by the administrator qv, not by the
  // existing role; DropDatabase then removes database and role together.
  EXPECT_EQ(owner("keeprole"), "qv");
  ASSERT_TRUE(DropDatabase({}, admin_, "keeprole"));
  EXPECT_FALSE(roleExists("keeprole"));
}

TEST_F(PostgresAdmin, RecreateGivesAnEmptyDatabaseOfTheOwner) {
  // A name holding a double quote exercises identifier quoting; the table is created as the owner
  // so the recreation must drop it.
  ASSERT_TRUE(CreateDatabase({}, admin_, "re\"make", "pw"));
  ASSERT_EQ(server_->psql("re\"make", "CREATE TABLE t(x int)", "re\"make", "pw").code, 0);
  ASSERT_TRUE(RecreateDatabase({}, admin_, "re\"make", "re\"make"));
  EXPECT_EQ(owner("re\"make"), "re\"make");
  // Zero rows named t in pg_class of the recreated database shows it starts empty.
  EXPECT_EQ(value("SELECT count(*) FROM pg_class WHERE relname = 't'", "re\"make"), "0");
  // Of a database that does not exist: it is created.
  ASSERT_TRUE(DropDatabaseOnly({}, admin_, "re\"make"));
  ASSERT_TRUE(RecreateDatabase({}, admin_, "re\"make", "re\"make"));
  EXPECT_TRUE(DatabaseExists({}, admin_, "re\"make").value_or(false));
  // A missing owner role is the server's error.
  auto bad = RecreateDatabase({}, admin_, "re\"make", "nobody");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "recreating database re\"make: ERROR: role \"nobody\" does not exist (SQLSTATE 42704)");
  ASSERT_TRUE(DropDatabase({}, admin_, "re\"make"));
}

TEST_F(PostgresAdmin, StopRequestCancelsAStatement) {
  // The canceller requests stop after 300 ms; the 20 s pg_sleep must then end with a cancelled
  // error well under the 15 s bound checked below.
  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = admin_.query("SELECT pg_sleep(20)", {}, stop.get_token());
  // Joined before the asserts for the same reason as the holder thread above.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::Errc::cancelled)) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  // The connection stays usable.
  EXPECT_TRUE(DatabaseExists({}, admin_, "qv").value_or(false));
}

// --- anonymisation -------------------------------------------------------------------------

const char* kSchema = R"SQL(
CREATE TABLE users (id int PRIMARY KEY, email text, alt varchar(100), note text, n int,
                    tags text[], short varchar(20), fixed char(60));
CREATE TABLE contacts (id int, email text);
CREATE TABLE parents (email text PRIMARY KEY);
CREATE TABLE children (id int, parent_email text REFERENCES parents(email));
CREATE TABLE part (id int, email text) PARTITION BY RANGE (id);
CREATE TABLE part_a PARTITION OF part FOR VALUES FROM (0) TO (100);
CREATE TABLE base (email text);
CREATE TABLE derived (extra int) INHERITS (base);
CREATE VIEW user_view AS SELECT email FROM users;
CREATE SCHEMA "Sales";
CREATE TABLE "Sales"."Client ""List""" ("E-Mail" text);
)SQL";

// In users, ids 1, 3 and 8 hold ordinary addresses in email and alt, id 2 holds the preserved
// domain, ids 4 to 7 hold texts that are not a whole address or NULL, and id 8 alone fills short
// and fixed.
const char* kData = R"SQL(
INSERT INTO users (id, email, alt, short, fixed) VALUES
  (1, 'Alice@Example.com', 'alice@example.com', NULL, NULL),
  (2, 'bob@quorvane.dev', 'carol@QUORVANE.DEV', NULL, NULL),
  (3, 'dan@mail.quorvane.dev', 'erin@other.org', NULL, NULL),
  (4, 'no-dot@localhost', 'two@@x.com', NULL, NULL),
  (5, ' lead@x.com', '', NULL, NULL),
  (6, NULL, 'plain text', NULL, NULL),
  (7, 'a@b.c d', 'tab@x.com	', NULL, NULL),
  (8, 'alice@example.com', 'Alice@Example.com', 'short@x.io', 'pad@x.io');
INSERT INTO contacts VALUES (1, 'alice@example.com'), (2, 'someone@else.net');
INSERT INTO part VALUES (1, 'p@x.com');
INSERT INTO derived VALUES ('d@x.com', 1);
INSERT INTO "Sales"."Client ""List""" VALUES ('quoted@x.com');
)SQL";

// Each test gets a fresh anon database whose schema and rows are loaded as role anon, so the
// project role owns those tables, plus one table created as the administrator.
class Anonymize : public PostgresAdmin {
 protected:
  void SetUp() override {
    PostgresAdmin::SetUp();
    // An ASSERT failure or skip inside the base SetUp only returns from that function, so its
    // state is checked before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    (void)DropDatabase({}, admin_, "anon");
    ASSERT_TRUE(CreateDatabase({}, admin_, "anon", "anonpw"));
    auto r = server_->psql("anon", std::string(kSchema) + kData, "anon", "anonpw");
    ASSERT_EQ(r.code, 0) << r.err;
    // A table of the same database that the project role does not own.
    ASSERT_EQ(server_->psql("anon", "CREATE TABLE admin_owned (email text)").code, 0);
  }
  // Truncates users and contacts and reruns only the INSERT statements before "INSERT INTO part",
  // which are those two tables' rows; part, derived and the quoted table keep their rows.
  void reload() {
    auto r =
        server_->psql("anon",
                      "TRUNCATE users, contacts; " +
                          std::string(kData).substr(0, std::string(kData).find("INSERT INTO part")),
                      "anon", "anonpw");
    ASSERT_EQ(r.code, 0) << r.err;
  }
  // id -> value of a column of users.
  std::map<int, std::string> column(const std::string& col, const std::string& table = "users") {
    std::map<int, std::string> out;
    // NULL is shown as <null>; each output line is "id|value" and is split at its first bar, since
    // the id has none.
    auto r = server_->psql("anon", "SELECT id || '|' || coalesce(" + col + ", '<null>') FROM " +
                                       table + " ORDER BY id");
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
      auto bar = line.find('|');
      out[std::stoi(line.substr(0, bar))] = line.substr(bar + 1);
    }
    return out;
  }
};

bool isReplacement(const std::string& v) {
  // A replacement is 32 lowercase hex digits followed by @example.test, 45 characters in all.
  return std::regex_match(v, std::regex("[0-9a-f]{32}@example\\.test"));
}

TEST_F(Anonymize, RewritesAddressesOutsidePreservedDomains) {
  auto before = column("email");
  auto beforeAlt = column("alt");
  std::vector<EmailColumn> cols = {
      {"public", "users", "email"}, {"public", "users", "alt"}, {"public", "contacts", "email"}};
  auto n = AnonymizeEmailColumns({}, env_, "anon", "anon", "anonpw", cols, {"  @Quorvane.DEV "});
  ASSERT_TRUE(n) << n.error().message();

  auto email = column("email");
  auto alt = column("alt");
  auto contacts = column("email", "contacts");
  // Rewritten: ordinary addresses, a preserved domain's subdomain, any letter case of the rest.
  for (int id : {1, 3, 8}) EXPECT_TRUE(isReplacement(email[id])) << id << " " << email[id];
  for (int id : {1, 3, 8}) EXPECT_TRUE(isReplacement(alt[id])) << id << " " << alt[id];
  // Kept: preserved domain in any case, not an address as a whole, null.
  for (int id : {2, 4, 5, 6, 7}) EXPECT_EQ(email[id], before[id]) << id;
  for (int id : {2, 4, 5, 6, 7}) EXPECT_EQ(alt[id], beforeAlt[id]) << id;
  // Equal texts get equal replacements across rows, columns and tables; case makes a difference.
  EXPECT_EQ(email[8], alt[1]);       // alice@example.com
  EXPECT_EQ(contacts[1], email[8]);  // alice@example.com in another table
  EXPECT_EQ(email[1], alt[8]);       // Alice@Example.com
  EXPECT_NE(email[1], email[8]);
  EXPECT_TRUE(isReplacement(contacts[2]));
  // Rows counted once per column: users.email 3, users.alt 3, contacts 2.
  EXPECT_EQ(*n, 8);

  // A second import of the same data gets new replacements.
  reload();
  ASSERT_TRUE(AnonymizeEmailColumns({}, env_, "anon", "anon", "anonpw", cols, {"quorvane.dev"}));
  EXPECT_NE(column("email")[8], email[8]);
}

TEST_F(Anonymize, QuotedNamesPartitionLeavesAndNoPreservedDomains) {
  // No preserved domain is given; 4 is one row each from the quoted table, part_a and derived,
  // plus users.fixed, where only id 8 is not NULL.
  auto n = AnonymizeEmailColumns({}, env_, "anon", "anon", "anonpw",
                                 {{"Sales", "Client \"List\"", "E-Mail"},
                                  {"public", "part_a", "email"},
                                  {"public", "derived", "email"},
                                  {"public", "users", "fixed"}},
                                 {});
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 4);
  EXPECT_TRUE(
      isReplacement(value("SELECT \"E-Mail\" FROM \"Sales\".\"Client \"\"List\"\"\"", "anon")));
  EXPECT_TRUE(isReplacement(value("SELECT email FROM part_a", "anon")));
  // The char(60) column is padded to its width; trailing blanks are not part of the text value.
  EXPECT_TRUE(isReplacement(value("SELECT rtrim(fixed) FROM users WHERE id = 8", "anon")));
}

TEST_F(Anonymize, RefusedColumnsLeaveEverythingUnchanged) {
  struct Case {
    EmailColumn bad;
    std::string message;
  };
  // Each bad column is paired with users.email and must be refused with this exact message. The
  // users.short case passes every check and fails only in the server: a 45-character replacement
  // does not fit varchar(20).
  const Case cases[] = {
      {{"public", "admin_owned", "email"},
       "email column public.admin_owned.email belongs to role \"qv\", not project role \"anon\""},
      {{"public", "users", "n"}, "email column public.users.n is not a string column"},
      {{"public", "users", "tags"}, "email column public.users.tags is not a string column"},
      {{"public", "part", "email"},
       "email column public.part.email belongs to a partitioned or inherited parent — name each "
       "leaf table explicitly"},
      {{"public", "base", "email"},
       "email column public.base.email belongs to a partitioned or inherited parent — name each "
       "leaf table explicitly"},
      {{"public", "children", "parent_email"},
       "email column public.children.parent_email participates in a foreign key and cannot be "
       "safely anonymized"},
      {{"public", "parents", "email"},
       "email column public.parents.email participates in a foreign key and cannot be safely "
       "anonymized"},
      {{"public", "user_view", "email"}, "email column public.user_view.email does not exist"},
      {{"public", "users", "missing"}, "email column public.users.missing does not exist"},
      {{"public", "users", "ctid"}, "email column public.users.ctid does not exist"},
      {{"public", "Users", "email"}, "email column public.Users.email does not exist"},
      {{"pg_catalog", "pg_class", "relname"},
       "email column pg_catalog.pg_class.relname uses protected schema \"pg_catalog\""},
      {{"information_schema", "t", "c"},
       "email column information_schema.t.c uses protected schema \"information_schema\""},
      {{"public", "", "email"}, "email column schema, table, and column are required"},
      {{"public", "users", "short"},
       "anonymizing email column public.users.short: ERROR: value too long for type character "
       "varying(20) (SQLSTATE 22001)"},
  };
  auto before = column("email");
  for (const auto& c : cases) {
    // The good column comes first, so its rewrite must be undone with the failing check.
    auto n = AnonymizeEmailColumns({}, env_, "anon", "anon", "anonpw",
                                   {{"public", "users", "email"}, c.bad}, {"quorvane.dev"});
    ASSERT_FALSE(n) << c.message;
    EXPECT_EQ(n.error().message(), c.message);
    // users.email unchanged shows the good column's rewrite was rolled back along with the
    // failure.
    EXPECT_EQ(column("email"), before) << c.message;
  }
}

// The restored tables are the source's: their triggers fire on the rewrite and must get no more
// rights than the project role has. Whether the trigger's attempt fails the rewrite or is
// swallowed by the trigger itself, no role gains anything.
TEST_F(Anonymize, HostileTriggersRunWithTheProjectRoleOnly) {
  struct Case {
    std::string body;  // what the trigger tries, as plpgsql statements
    bool swallowed;    // the trigger catches its own error
  };
  // The two unswallowed attempts must make the whole rewrite fail; the two swallowed ones let it
  // succeed. Either way the superuser list, the intruder role and the file are checked after each
  // case.
  const Case cases[] = {
      {"RESET ROLE; ALTER ROLE anon SUPERUSER;", false},
      {"EXECUTE 'ALTER ROLE anon SUPERUSER';", true},
      {"COPY (SELECT 1) TO PROGRAM 'touch /tmp/qv-anon-pwned';", false},
      {"CREATE ROLE intruder SUPERUSER LOGIN;", true},
  };
  // The superuser list before any trigger, compared after each case.
  const std::string superusers =
      value("SELECT string_agg(rolname, ',' ORDER BY rolname) FROM pg_roles WHERE rolsuper");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Restores the rows a previous successful case rewrote.
    reload();
    // Created as anon, so the function and trigger belong to the project role; a swallowed body is
    // wrapped in an inner block whose handler does nothing, and BEFORE UPDATE FOR EACH ROW makes
    // it fire on every rewritten row.
    std::string fn =
        "CREATE OR REPLACE FUNCTION hostile() RETURNS trigger LANGUAGE plpgsql AS $f$ "
        "BEGIN " +
        (c.swallowed ? "BEGIN " + c.body + " EXCEPTION WHEN OTHERS THEN NULL; END;" : c.body) +
        " RETURN NEW; END $f$; DROP TRIGGER IF EXISTS hostile ON users; CREATE "
        "TRIGGER hostile BEFORE UPDATE ON users FOR EACH ROW EXECUTE FUNCTION "
        "hostile();";
    ASSERT_EQ(server_->psql("anon", fn, "anon", "anonpw").code, 0);
    auto before = column("email");
    auto n = AnonymizeEmailColumns({}, env_, "anon", "anon", "anonpw",
                                   {{"public", "users", "email"}}, {});
    if (c.swallowed) {
      ASSERT_TRUE(n) << n.error().message();
      // With no preserved domain, ids 1, 2, 3 and 8 of users.email are rewritten.
      EXPECT_EQ(*n, 4);
    } else {
      ASSERT_FALSE(n);
      // rfind with position 0 tests that the message starts with this prefix.
      EXPECT_EQ(
          n.error().message().rfind("anonymizing email column public.users.email: ERROR: ", 0), 0u)
          << n.error().message();
      EXPECT_EQ(column("email"), before);
    }
    EXPECT_EQ(
        value("SELECT string_agg(rolname, ',' ORDER BY rolname) FROM pg_roles WHERE rolsuper"),
        superusers);
    EXPECT_FALSE(roleExists("intruder"));
    EXPECT_FALSE(std::filesystem::exists("/tmp/qv-anon-pwned"));
  }
  // Every case reuses the name hostile, so one drop removes the trigger.
  ASSERT_EQ(server_->psql("anon", "DROP TRIGGER hostile ON users", "anon", "anonpw").code, 0);
}

TEST_F(Anonymize, UnreachableDatabase) {
  // Connecting fails before any column is checked, so the error carries the connection prefix.
  auto n = AnonymizeEmailColumns({}, env_, "no_such_db", "x", "x", {{"public", "t", "c"}}, {});
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message().rfind("connecting to restored database: ", 0), 0u)
      << n.error().message();
}

}  // namespace
}  // namespace qv::postgres
