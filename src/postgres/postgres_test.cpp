#include "postgres/admin.hpp"
#include "postgres/anonymize.hpp"
#include "postgres/connection.hpp"
#include "postgres/container.hpp"
#include "postgres/replace.hpp"
#include "postgres/url.hpp"

#include <gtest/gtest.h>

#include <map>

namespace qv::postgres {
namespace {

TEST(Quoting, IdentifiersAndLiteralsKeepTextExactly) {
  struct Case {
    std::string in, ident, literal;
  };
  const Case cases[] = {
      {"plain", "\"plain\"", "'plain'"},
      {"My App", "\"My App\"", "'My App'"},
      {"we\"ird", "\"we\"\"ird\"", "'we\"ird'"},
      {"it's", "\"it's\"", "'it''s'"},
      {"back\\slash", "\"back\\slash\"", "'back\\slash'"},
      {"", "\"\"", "''"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoteIdentifier(c.in), c.ident) << c.in;
    EXPECT_EQ(quoteLiteral(c.in), c.literal) << c.in;
  }
}

TEST(Quoting, TextArrayQuotesEveryElement) {
  EXPECT_EQ(textArrayLiteral({}), "{}");
  EXPECT_EQ(textArrayLiteral({"a.com", "with,comma", "q\"t", "b\\s", "NULL", ""}),
            R"({"a.com","with,comma","q\"t","b\\s","NULL",""})");
}

// Names that the tools would otherwise take as options or as connection settings.
TEST(Quoting, DatabaseConninfoNamesExactlyOneDatabase) {
  const struct {
    const char* name;
    const char* want;
  } cases[] = {
      {"shop", "dbname='shop'"},
      {"-f/tmp/x", "dbname='-f/tmp/x'"},
      {"host=evil dbname=x", "dbname='host=evil dbname=x'"},
      {"it's", "dbname='it\\'s'"},
      {"a\\b", "dbname='a\\\\b'"},
      {"", "dbname=''"},
  };
  for (const auto& c : cases) EXPECT_EQ(postgres::databaseConninfo(c.name), c.want) << c.name;
}

TEST(AdminSettings, AddressFromEnvironment) {
  struct Case {
    const char* addr;
    std::string host, port;
    bool ok;
  };
  const Case cases[] = {
      {nullptr, "localhost", "5432", true},
      {"127.0.0.1:6543", "127.0.0.1", "6543", true},
      {"[::1]:5433", "::1", "5433", true},
      {"nohost", "", "", false},
      {"host:", "", "", false},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> vars = {{"QV_POSTGRES_PASSWORD", "pw"}};
    if (c.addr) vars["QV_POSTGRES_ADDR"] = c.addr;
    auto s = adminSettings(base::mapEnvironment(vars), "qv");
    ASSERT_EQ(bool(s), c.ok) << (c.addr ? c.addr : "(unset)");
    if (!c.ok) continue;
    EXPECT_EQ(s->host, c.host);
    EXPECT_EQ(s->port, c.port);
    EXPECT_EQ(s->user, "qv");
    EXPECT_EQ(s->dbname, "qv");
    EXPECT_EQ(s->password, "pw");
  }
  // Unset and empty both mean the default.
  EXPECT_EQ(adminSettings(base::mapEnvironment({}), "x")->password, "qv");
  auto empty = adminSettings(
      base::mapEnvironment({{"QV_POSTGRES_PASSWORD", ""}, {"QV_POSTGRES_ADDR", ""}}), "x");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->password, "qv");
  EXPECT_EQ(empty->host + ":" + empty->port, "localhost:5432");
  EXPECT_EQ(
      adminSettings(base::mapEnvironment({{"QV_POSTGRES_PASSWORD", "s3cr'et"}}), "x")->password,
      "s3cr'et");
}

TEST(ConnectAdmin, UnreachableServerNamesTheAddress) {
  auto c = ConnectAdmin({}, base::mapEnvironment({{"QV_POSTGRES_ADDR", "127.0.0.1:1"}}));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message().rfind(
                "couldn't connect to postgres on 127.0.0.1:1 — is qv running? run 'qv up': ", 0),
            0u)
      << c.error().message();
}

TEST(ParseEmailColumns, FormsAndErrors) {
  struct Case {
    std::vector<std::string> in;
    std::vector<EmailColumn> want;
    std::string err;
  };
  const Case cases[] = {
      {{"users.email"}, {{"public", "users", "email"}}, ""},
      {{"Sales.Customers.Email"}, {{"Sales", "Customers", "Email"}}, ""},
      {{"users.email", "public.users.email", "users.Email"},
       {{"public", "users", "email"}, {"public", "users", "Email"}},
       ""},
      {{" a.b"}, {{"public", " a", "b"}}, ""},
      {{"users"}, {}, "invalid --email-column \"users\" — use table.column or schema.table.column"},
      {{"a.b.c.d"},
       {},
       "invalid --email-column \"a.b.c.d\" — use table.column or schema.table.column"},
      {{".users.email"},
       {},
       "invalid --email-column \".users.email\" — identifiers cannot be empty"},
      {{"users..email"},
       {},
       "invalid --email-column \"users..email\" — identifiers cannot be empty"},
      {{"ok.col", "users."}, {}, "invalid --email-column \"users.\" — identifiers cannot be empty"},
      {{"information_schema.t.c"},
       {},
       "invalid --email-column \"information_schema.t.c\" — system schemas cannot be anonymized"},
      {{"pg_catalog.pg_user.x"},
       {},
       "invalid --email-column \"pg_catalog.pg_user.x\" — system schemas cannot be anonymized"},
      {{"pgx.t.c"}, {{"pgx", "t", "c"}}, ""},
  };
  for (const auto& c : cases) {
    auto r = parseEmailColumns(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.in.back();
      EXPECT_EQ(r.error().message(), c.err);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.want) << c.in.front();
    }
  }
}

TEST(NormalizePreservedDomains, TrimLowerAndStripAt) {
  EXPECT_EQ(normalizePreservedDomains({"  @Quorvane.DEV ", "", " @ ", "a.com", "a.com", "@@b.io"}),
            (std::vector<std::string>{"quorvane.dev", "a.com", "a.com", "@b.io"}));
}

TEST(AnonymizeEmailColumns, NoColumnsMeansNoConnection) {
  // An unreachable server would fail any connection attempt.
  auto unreachable = base::mapEnvironment({{"QV_POSTGRES_ADDR", "127.0.0.1:1"}});
  auto r = AnonymizeEmailColumns({}, unreachable, "db", "db", "pw", {}, {"x.com"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 0);
}

TEST(SourceDumpConnection, PasswordMovesToPassfile) {
  const std::string pf = "/tmp/qv-source-0123456789abcdef.pgpass";
  struct Case {
    std::string url, conn, line, err;
  };
  const Case cases[] = {
      // password only as a query parameter: removed, passfile added, parameters sorted
      {"postgres://alice@db.example.com:6543/"
       "app?sslmode=require&password=s3cret&application_name=x",
       "postgres://alice@db.example.com:6543/app?application_name=x&passfile=%2Ftmp%2Fqv-source-"
       "0123456789abcdef.pgpass&sslmode=require",
       "db.example.com:6543:app:alice:s3cret\n", ""},
      // both places: the query parameter wins
      {"postgres://alice:fromuser@h/app?password=fromquery",
       "postgres://alice@h/app?passfile=%2Ftmp%2Fqv-source-0123456789abcdef.pgpass",
       "h:5432:app:alice:fromquery\n", ""},
      // escaped characters in the password and ":" / "\" in the line
      {"postgresql://bob:p%3Aa%5Cs%40s@[::1]:5433/my%20db",
       "postgresql://bob@[::1]:5433/my%20db?passfile=%2Ftmp%2Fqv-source-0123456789abcdef.pgpass",
       "\\:\\:1:5433:my db:bob:p\\:a\\\\s@s\n", ""},
      // an empty password in the user information still counts
      {"postgres://carol:@h:1/d",
       "postgres://carol@h:1/d?passfile=%2Ftmp%2Fqv-source-"
       "0123456789abcdef.pgpass",
       "h:1:d:carol:\n", ""},
      // no password at all: unchanged, no credentials
      {"postgres://dave@h/d?sslmode=disable", "postgres://dave@h/d?sslmode=disable", "", ""},
      {"postgres://h/d?password=", "postgres://h/d?password=", "", ""},
      // a password without a user
      {"postgres://:pw@h/d", "", "", "a username is required when a password is supplied"},
      {"postgres://h/d?password=pw", "", "", "a username is required when a password is supplied"},
      {"postgres://u:p@h:port/d", "", "", "invalid PostgreSQL URL"},
      {"postgres://u:p%zz@h/d", "", "", "invalid PostgreSQL URL"},
  };
  for (const auto& c : cases) {
    auto r = sourceDumpConnection(c.url, pf);
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << c.url << ": " << r.error().message();
    EXPECT_EQ(r->connection, c.conn) << c.url;
    EXPECT_EQ(r->credentials, c.line) << c.url;
  }
}

// What a pasted source URL may carry. The refusals name no part of the URL but a libpq keyword.
TEST(CheckSourceURL, OnlyPlainHostsAndTheKeysASourceNeeds) {
  const std::string allowed = "only sslmode, connect_timeout and application_name are allowed";
  struct Case {
    std::string url, err;
  };
  const Case cases[] = {
      {"postgres://u:S3cr%3At@db.example.com:6543/app?sslmode=require&connect_timeout=10&"
       "application_name=qv+import&password=x",
       ""},
      {"postgresql://u@[::1]/app", ""},
      {"postgres://u:S3cret@h/app?host=/var/run/postgresql&user=qv&dbname=other",
       "query parameter \"host\" is not allowed — " + allowed},
      {"postgres://u:S3cret@h/app?sslmode=disable&hostaddr=10.0.0.1",
       "query parameter \"hostaddr\" is not allowed — " + allowed},
      {"postgres://u:S3cret@h/app?sslrootcert=/etc/shadow",
       "query parameter \"sslrootcert\" is not allowed — " + allowed},
      {"postgres://u:S3cret@h/app?passfile=/root/.pgpass",
       "query parameter \"passfile\" is not allowed — " + allowed},
      {"postgres://u:S3cret@h/app?options=-c%20log_statement%3Dall",
       "query parameter \"options\" is not allowed — " + allowed},
      {"postgres://u:S3cret@h/app?service=x",
       "query parameter \"service\" is not allowed — " + allowed},
      {"postgres://u:S3cret@h/app?port=1&dbname=x",
       "query parameter \"port\" is not allowed — " + allowed},
      {"postgres://u:S3cret@h/app?S3cret=1", "unknown query parameter — " + allowed},
      {"postgres://u:S3cret@h/app?connect_timeout=1;x", "invalid PostgreSQL URL"},
      {"postgres://u:S3cret@h/app?sslmode=disable&&host=x", "invalid PostgreSQL URL"},
      {"postgres://u:S3cret@h/app?host", "invalid PostgreSQL URL"},
      {"postgres://u:S3cret@h/app?=x", "invalid PostgreSQL URL"},
      {"postgres://u:S3cret@h/app?connect_timeout=1x",
       "connect_timeout must be a number of seconds"},
      {"postgres://u:S3cret@h/app?connect_timeout=", "connect_timeout must be a number of seconds"},
      {"postgres://u:S3c%0Aret@h/app", "control characters are not allowed"},
      {"postgres://u:S3cret@h/app?application_name=a%0Db", "control characters are not allowed"},
      {"postgres://u%00:S3cret@h/app", "control characters are not allowed"},
      {"postgres://u:S3cret@h/a%09pp", "control characters are not allowed"},
      {std::string("postgres://u:S3cret@h/app\n"), "control characters are not allowed"},
      {"postgres://u:S3cret@h/app?application_name=\x7f", "control characters are not allowed"},
      {"postgres://u:S3cret@%2Fvar%2Frun%2Fpostgresql/app",
       "host must be one host name or IP address"},
      {"postgres://u:S3cret@h1:5432,h2:5432/app", "host must be one host name or IP address"},
      {"postgres://u:S3cret@h1,h2/app", "host must be one host name or IP address"},
      {"postgres://u:S3cret@%40abstract/app", "host must be one host name or IP address"},
  };
  for (const auto& c : cases) {
    auto r = checkSourceURL(c.url);
    if (c.err.empty()) {
      EXPECT_TRUE(r) << c.url << ": " << r.error().message();
      continue;
    }
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().message(), c.err) << c.url;
    EXPECT_EQ(r.error().message().find("S3c"), std::string::npos);
    // The connection text for the tools is never made from a refused URL.
    auto conn = sourceDumpConnection(c.url, "/tmp/p");
    ASSERT_FALSE(conn) << c.url;
    EXPECT_EQ(conn.error().message(), c.err);
  }
}

TEST(SnapshotNames, SuffixAndDumpCommand) {
  auto a = randomSnapshotSuffix();
  auto b = randomSnapshotSuffix();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 16u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos) << *a;
  EXPECT_NE(*a, *b);
  EXPECT_EQ(dumpCommand({"--file", "/tmp/x", "db"}),
            (std::vector<std::string>{"sh", "-ec", "umask 077; exec pg_dump \"$@\"", "pg_dump",
                                      "--format=custom", "--file", "/tmp/x", "db"}));
}

TEST(RedactError, ReplacesEveryOccurrenceAndKeepsNoChain) {
  const std::string url = "postgres://u:pw@h/d";
  base::Error err("pg_dump: error: connection to " + url + " failed; tried " + url,
                  base::Errc::not_found);
  auto r = redactError(err, url);
  EXPECT_EQ(r.message(), "pg_dump: error: connection to [redacted] failed; tried [redacted]");
  EXPECT_FALSE(r.is(base::Errc::not_found));
  // Text that differs from the secret is left alone.
  EXPECT_EQ(redactError(base::Error("postgres://u@h/d"), url).message(), "postgres://u@h/d");
}

}  // namespace
}  // namespace qv::postgres
