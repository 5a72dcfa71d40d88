// The server-side file copy of a whole database against a throw-away server: the copy holds the
// same data, every object of the source's role belongs to the target's role, the source's role
// keeps no right in the copy, and nothing outside the copy changes.
#include "postgres/admin.hpp"
#include "postgres/connection.hpp"
#include "postgres/file_copy.hpp"
#include "tests/support/pg_server.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace qv::postgres {
namespace {

using testing::PgServer;

// One server serves the suite. Each SetUp drops and recreates proj, bystander and proj_fork, each
// owned by its own role, then builds proj's objects as role proj and adds, as the administrator
// qv, a table and default privileges that give proj rights inside proj.
class FileCopy : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = PgServer::start("copy-admin", &why_).release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!server_) QV_PEER_MISSING("PostgreSQL test server: " + why_);
    env_ = base::mapEnvironment(server_->env());
    auto c = ConnectAdmin({}, env_);
    ASSERT_TRUE(c) << c.error().message();
    admin_ = std::move(*c);
    // Clears what a previous test or case left, so creation starts from nothing.
    for (const char* db : {"proj", "proj_fork", "bystander"}) {
      ASSERT_TRUE(DropDatabase({}, admin_, db));
    }
    ASSERT_TRUE(CreateDatabase({}, admin_, "proj", "proj-pw"));
    ASSERT_TRUE(CreateDatabase({}, admin_, "bystander", "by-pw"));
    ASSERT_TRUE(CreateDatabase({}, admin_, "proj_fork", "fork-pw"));
    // What a project builds as its own role: a schema, tables with an index and a sequence, a
    // view, a function, types, rights for another role and default privileges.
    sql("proj",
        "CREATE SCHEMA app;"
        "CREATE TYPE app.mood AS ENUM ('ok', 'meh');"
        "CREATE DOMAIN app.email AS text CHECK (VALUE LIKE '%@%');"
        "CREATE TABLE app.items (id bigserial PRIMARY KEY, sku text NOT NULL, mood app.mood,"
        "  contact app.email);"
        "CREATE INDEX items_sku ON app.items (sku);"
        "INSERT INTO app.items (sku, mood, contact) SELECT 'SKU-' || g, 'ok', g || '@x.test'"
        "  FROM generate_series(1, 5000) g;"
        "CREATE TABLE public.notes (id int PRIMARY KEY, body text);"
        "INSERT INTO public.notes VALUES (1, 'one'), (2, 'two');"
        "CREATE VIEW app.item_skus AS SELECT sku FROM app.items;"
        "CREATE MATERIALIZED VIEW app.item_count AS SELECT count(*) AS n FROM app.items;"
        "CREATE FUNCTION app.twice(int) RETURNS int LANGUAGE sql AS 'SELECT $1 * 2';"
        "GRANT USAGE ON SCHEMA app TO bystander;"
        "GRANT SELECT ON app.items TO bystander;"
        "ALTER DEFAULT PRIVILEGES IN SCHEMA app GRANT SELECT ON TABLES TO bystander;",
        "proj", "proj-pw");
    // Rights that others gave the project's role in its database.
    sql("proj",
        "CREATE TABLE public.admin_table (id int, secret text);"
        "GRANT SELECT ON public.admin_table TO proj;"
        "GRANT UPDATE (secret) ON public.admin_table TO proj;"
        "ALTER DEFAULT PRIVILEGES FOR ROLE qv IN SCHEMA public GRANT SELECT ON TABLES TO proj;");
  }

  // Runs through psql, by default as the administrator qv with an empty password, expects exit
  // code 0 and strips trailing newlines.
  std::string sql(const std::string& db, const std::string& text, const std::string& user = "qv",
                  const std::string& password = "") {
    auto r = server_->psql(db, text, user, password);
    EXPECT_EQ(r.code, 0) << text << ": " << r.err;
    return r.out.substr(0, r.out.find_last_not_of('\n') + 1);
  }

  // Objects of the database's own schemas with their owners, one "kind name owner" a line.
  std::string owners(const std::string& db) {
    // Classes (tables, indexes, sequences, views) and schemas in app and public, and functions and
    // types in app, sorted by kind and name and joined by newlines.
    return sql(
        db,
        "SELECT string_agg(k || ' ' || n || ' ' || o, E'\\n' ORDER BY k, n) FROM ("
        " SELECT 'class' AS k, c.oid::regclass::text AS n, pg_get_userbyid(c.relowner) AS o"
        "   FROM pg_class c JOIN pg_namespace s ON s.oid = c.relnamespace"
        "   WHERE s.nspname IN ('app', 'public')"
        " UNION ALL SELECT 'schema', nspname, pg_get_userbyid(nspowner) FROM pg_namespace"
        "   WHERE nspname IN ('app', 'public')"
        " UNION ALL SELECT 'function', p.oid::regprocedure::text, pg_get_userbyid(p.proowner)"
        "   FROM pg_proc p JOIN pg_namespace s ON s.oid = p.pronamespace"
        "   WHERE s.nspname = 'app'"
        " UNION ALL SELECT 'type', t.oid::regtype::text, pg_get_userbyid(t.typowner)"
        "   FROM pg_type t JOIN pg_namespace s ON s.oid = t.typnamespace"
        "   WHERE s.nspname = 'app') x");
  }

  // Every access-list entry of the database that names the role, as grantee or as grantor, and
  // the number of default privileges it defines: "none / 0" when it has nothing there.
  std::string rightsOf(const std::string& db, const std::string& role) {
    // The role name is pasted into the SQL. Access lists of relations, columns, schemas,
    // functions, types and default privileges are exploded and every object with an entry naming
    // the role as grantee or grantor is listed; the count after the slash is the default-privilege
    // rows the role itself defined, which the fixture makes 1 in proj.
    return sql(
        db,
        "WITH r AS (SELECT oid FROM pg_roles WHERE rolname = '" + role +
            "'), acl AS ("
            " SELECT relname::text AS obj, relacl AS a FROM pg_class"
            " UNION ALL SELECT attrelid::regclass::text || '.' || attname, attacl"
            "   FROM pg_attribute WHERE attacl IS NOT NULL"
            " UNION ALL SELECT nspname, nspacl FROM pg_namespace"
            " UNION ALL SELECT proname, proacl FROM pg_proc"
            " UNION ALL SELECT typname, typacl FROM pg_type"
            " UNION ALL SELECT 'default ' || defaclobjtype::text, defaclacl FROM pg_default_acl)"
            " SELECT coalesce((SELECT string_agg(obj, ' ' ORDER BY obj) FROM acl,"
            "   aclexplode(a) e, r WHERE a IS NOT NULL"
            "   AND (e.grantee = r.oid OR e.grantor = r.oid)), 'none') || ' / ' ||"
            " (SELECT count(*) FROM pg_default_acl, r WHERE defaclrole = r.oid)");
  }

  // A digest of every item row in id order, the notes bodies, the materialized view's count and
  // twice(21), read as qv, so source and copy can be compared as one string.
  std::string contents(const std::string& db) {
    return sql(
        db,
        "SELECT (SELECT md5(string_agg(i::text, ',' ORDER BY id)) FROM app.items i) || ' ' ||"
        " (SELECT string_agg(body, ',' ORDER BY id) FROM public.notes) || ' ' ||"
        " (SELECT n FROM app.item_count) || ' ' || app.twice(21)",
        "qv");
  }

  static PgServer* server_;
  static std::string why_;
  base::Getenv env_;
  Connection admin_;
};

PgServer* FileCopy::server_ = nullptr;
std::string FileCopy::why_;

TEST_F(FileCopy, CopyBelongsToTheTargetRoleAlone) {
  const std::string projectOwners = owners("proj");
  const std::string projectRights = rightsOf("proj", "proj");
  const std::string projectContents = contents("proj");
  // Without rights in the source, the "none / 0" check on the fork below would prove nothing.
  ASSERT_NE(projectRights, "none / 0") << "the fixture gives the project's role rights";
  // Copies proj, owned by proj, into proj_fork, owned by proj_fork.
  auto outcome = CopyDatabaseFiles({}, admin_, env_, "proj", "proj", "proj_fork", "proj_fork");
  ASSERT_TRUE(outcome) << outcome.error().message();
  ASSERT_TRUE(outcome->copied) << outcome->reason;

  EXPECT_EQ(contents("proj_fork"), projectContents);
  // Skips the 32 hex digits of the md5 and a space: what follows is the notes "one,two", the 5000
  // items and twice(21) = 42.
  EXPECT_EQ(projectContents.substr(33), "one,two 5000 42");
  // Every object of the project's role now belongs to the fork's role; the others keep theirs.
  std::string expected;
  // Expected owners of the fork: every line ending " proj" gets "_fork", e.g. "class app.items
  // proj" becomes "class app.items proj_fork", while lines owned by qv stay.
  for (size_t at = 0; at < projectOwners.size();) {
    size_t nl = projectOwners.find('\n', at);
    // When no newline is left, nl is npos and substr takes the rest of the string.
    std::string line = projectOwners.substr(at, nl == std::string::npos ? nl : nl - at);
    if (line.ends_with(" proj")) line += "_fork";
    expected += (expected.empty() ? "" : "\n") + line;
    at = nl == std::string::npos ? projectOwners.size() : nl + 1;
  }
  // Confirms the rewrite changed at least one line before comparing.
  EXPECT_NE(expected.find("class app.items proj_fork"), std::string::npos) << expected;
  EXPECT_EQ(owners("proj_fork"), expected);
  EXPECT_EQ(
      sql("qv", "SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = 'proj_fork'"),
      "proj_fork");
  // In the fork, no access entry names proj and proj defines no default privileges.
  EXPECT_EQ(rightsOf("proj_fork", "proj"), "none / 0");
  // proj's SELECT on admin_table, granted by qv in the source, does not carry over.
  EXPECT_EQ(sql("proj_fork", "SELECT has_table_privilege('proj', 'public.admin_table', 'SELECT')"),
            "f");
  // The fork's role works with all of it.
  EXPECT_EQ(sql("proj_fork",
                "INSERT INTO app.items (sku) VALUES ('new'); SELECT count(*) FROM "
                "app.items; REFRESH MATERIALIZED VIEW app.item_count",
                "proj_fork", "fork-pw"),
            "5001");

  // The project's database is as it was, its owner included.
  EXPECT_EQ(owners("proj"), projectOwners);
  EXPECT_EQ(rightsOf("proj", "proj"), projectRights);
  EXPECT_EQ(sql("qv", "SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = 'proj'"),
            "proj");
  EXPECT_EQ(contents("proj"), projectContents);
}

TEST_F(FileCopy, RefusalsLeaveTheTargetEmptyForADumpAndRestore) {
  // arrange may keep a connection open in held; grantsOnBystander is the number of access entries
  // for proj on the bystander database expected after the refusal.
  struct Case {
    const char* what;
    std::function<void(std::optional<Connection>&)> arrange;
    std::string reason;
    std::string grantsOnBystander;  // the project role's own grants there, kept as they were
  };
  const Case cases[] = {
      {"the project is connected to the source",
       [&](std::optional<Connection>& held) {
         // An administrator connection to proj, named with an application name so it looks like
         // the project's own session.
         auto s = adminSettings(env_, "proj");
         ASSERT_TRUE(s);
         auto c = Connect(*s);
         ASSERT_TRUE(c) << c.error().message();
         ASSERT_TRUE(c->exec("SET application_name = 'shop'"));
         held = std::move(*c);
       },
       "the source database is in use", "0"},
      {"a connection of qv's stays open on the source",
       [&](std::optional<Connection>& held) {
         auto s = adminSettings(env_, "proj");
         ASSERT_TRUE(s);
         auto c = Connect(*s);
         ASSERT_TRUE(c) << c.error().message();
         held = std::move(*c);
       },
       "the source database is in use", "0"},
      {"the source has an event trigger",
       [&](std::optional<Connection>&) {
         sql("proj",
             "CREATE FUNCTION public.noisy() RETURNS event_trigger LANGUAGE plpgsql AS "
             "$$BEGIN RAISE EXCEPTION 'event trigger ran'; END$$;"
             "CREATE EVENT TRIGGER noisy ON ddl_command_end EXECUTE FUNCTION public.noisy()");
       },
       "the database has event triggers", "0"},
      {"the project's role holds a right on another database",
       [&](std::optional<Connection>&) {
         // Granted as the administrator; the refusal must leave it in place, hence the expected
         // "1".
         sql("qv", "GRANT CONNECT ON DATABASE bystander TO proj");
       },
       "role proj holds rights on databases or tablespaces", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Rebuilds all three databases for each case, so the first case runs SetUp twice, once from
    // the fixture.
    SetUp();
    std::optional<Connection> held;
    c.arrange(held);
    auto outcome = CopyDatabaseFiles({}, admin_, env_, "proj", "proj", "proj_fork", "proj_fork");
    // A refusal is a successful outcome whose copied is false and whose reason names the cause.
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_FALSE(outcome->copied);
    EXPECT_EQ(outcome->reason, c.reason);
    // The fork has no app schema and is still owned by proj_fork, ready to be filled by other
    // means.
    EXPECT_EQ(sql("proj_fork", "SELECT count(*) FROM pg_namespace WHERE nspname = 'app'"), "0");
    EXPECT_EQ(
        sql("qv", "SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = 'proj_fork'"),
        "proj_fork");
    EXPECT_EQ(sql("qv",
                  "SELECT count(*) FROM pg_database, aclexplode(datacl) e WHERE datname = "
                  "'bystander' AND e.grantee = 'proj'::regrole"),
              c.grantsOnBystander);
    // Closes the held session and undoes the event trigger and the grant before the next case.
    if (held) held->close();
    sql("proj", "DROP EVENT TRIGGER IF EXISTS noisy");
    sql("qv", "REVOKE CONNECT ON DATABASE bystander FROM proj");
  }
}

}  // namespace
}  // namespace qv::postgres
