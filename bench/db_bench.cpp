// Database operations of qv timed against the same PostgreSQL tools run by hand in the stack's
// db container: a clone against a pg_dump | pg_restore pipeline, a replacement from a URL against
// the dumps, restore and UPDATE it performs, and e-mail anonymisation against its raw UPDATE.
// Prints every run and a table of medians; nothing here passes or fails on time.
//
//   qv_db_bench [--runs N] [--items ROWS] [--emails ROWS]
//
// It needs the stack running on DOCKER_HOST and the administrator endpoint of qv (QV_POSTGRES_ADDR,
// QV_POSTGRES_PASSWORD). It leaves its databases and roles (bench_*) dropped when it ends.
#include "base/env.hpp"
#include "base/process.hpp"
#include "docker/client.hpp"
#include "postgres/admin.hpp"
#include "postgres/anonymize.hpp"
#include "postgres/connection.hpp"
#include "postgres/container.hpp"
#include "postgres/replace.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace qv::bench {
namespace {

using postgres::Connection;

constexpr const char* kSource = "bench_src";   // the clone and replacement source
constexpr const char* kClone = "bench_clone";  // the clone target
constexpr const char* kTarget = "bench_dst";   // the replacement target
constexpr const char* kAnon = "bench_anon";    // the anonymisation table's database
constexpr const char* kPreserved = "corp.example";
// The limit of each operation's ratio to the raw tools.
double goalOf(const std::string& operation) {
  return operation.rfind("AnonymizeEmailColumns", 0) == 0 ? 1.05 : 1.10;
}

struct Options {
  int runs = 3;
  long items = 1'000'000;   // rows of ~200 bytes in the bulk table
  long emails = 1'000'000;  // rows of the e-mail tables
};

[[noreturn]] void die(const std::string& what) {
  std::cerr << "db_bench: error: " << what << "\n";
  std::exit(1);
}

template <class T>
T must(base::Result<T> r, const std::string& what) {
  if (!r) die(what + ": " + r.error().message());
  return std::move(*r);
}
void must(base::Result<> r, const std::string& what) {
  if (!r) die(what + ": " + r.error().message());
}

std::string password(const std::string& role) {
  return role + "-pw";
}

const base::Getenv& environment() {
  static const base::Getenv env = base::processEnvironment();
  return env;
}

Connection connectAs(const std::string& role, const std::string& db) {
  auto s = must(postgres::adminSettings(environment(), db), "admin settings");
  s.user = role;
  s.password = password(role);
  return must(postgres::Connect(s), "connecting as " + role);
}

void execAll(Connection& c, const std::vector<std::string>& statements) {
  for (const auto& sql : statements) (void)must(c.exec(sql), sql);
}

// A users table whose addresses are mostly rewritable: a tenth under the preserved domain (some
// in upper case), and a few nulls and non-addresses that stay as they are.
std::vector<std::string> usersTable(long rows) {
  return {
      "DROP TABLE IF EXISTS users",
      "CREATE TABLE users (id bigint PRIMARY KEY, name text NOT NULL, email text)",
      "INSERT INTO users SELECT g, 'user ' || g, CASE"
      "  WHEN g % 100 = 7 THEN NULL"
      "  WHEN g % 100 = 8 THEN 'not an address ' || g"
      "  WHEN g % 20 = 0 THEN 'person' || g || '@corp.example'"
      "  WHEN g % 20 = 10 THEN 'Person' || g || '@CORP.Example'"
      "  ELSE 'user' || g || '@mail' || (g % 50) || '.test' END"
      " FROM generate_series(1, " +
          std::to_string(rows) + ") AS g",
      "VACUUM ANALYZE users",
  };
}

// The source: a bulk table of poorly compressible text and an index, plus the users table.
void fillSource(const Options& o) {
  auto c = connectAs(kSource, kSource);
  execAll(c, {
                 "DROP TABLE IF EXISTS items",
                 "CREATE TABLE items (id bigint PRIMARY KEY, sku text NOT NULL, body text NOT "
                 "NULL, created timestamptz NOT NULL)",
                 "INSERT INTO items SELECT g, 'SKU-' || g, md5(g::text) || md5((g * 7)::text) || "
                 "md5((g * 13)::text) || md5((g * 31)::text), timestamptz '2020-01-01' + g * "
                 "interval '1 second' FROM generate_series(1, " +
                     std::to_string(o.items) + ") AS g",
                 "CREATE INDEX items_sku ON items (sku)",
                 "VACUUM ANALYZE items",
             });
  execAll(c, usersTable(o.emails));
}

std::string databaseSize(Connection& admin, const std::string& db) {
  auto rows = must(admin.query("SELECT pg_size_pretty(pg_database_size($1))", {db}), "size");
  return rows.values.at(0).at(0);
}

// Runs `docker` with the arguments, as a user would type it; fails on a non-zero exit.
std::string docker(const std::vector<std::string>& args) {
  base::ProcessOptions options;
  options.argv = {"docker"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  auto r = must(base::run_process(options), "running docker");
  if (!r.ok()) die("docker " + args.at(0) + " " + r.status_text() + ": " + r.err + r.out);
  return r.out;
}

// The UPDATE that anonymisation runs, with its parameters written in as literals.
std::string rawUpdate(const std::string& salt) {
  return "UPDATE ONLY public.users SET email = md5(email::text || '" + salt +
         "') || '@example.test' WHERE email IS NOT NULL AND email::text ~* "
         "'^[^[:space:]@]+@[^[:space:]@]+\\.[^[:space:]@]+$' AND NOT "
         "(lower(split_part(email::text, '@', 2)) = ANY('{" +
         std::string(kPreserved) + "}'::text[]))";
}

long updatedRows(const std::string& psqlOut) {
  auto at = psqlOut.rfind("UPDATE ");
  return at == std::string::npos ? -1 : std::atol(psqlOut.c_str() + at + 7);
}

double seconds(const std::function<void()>& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Row {
  std::string operation;
  std::vector<double> qv, raw;
};

// Times `runs` pairs, alternating which variant goes first so drift falls on both; `prepare`
// puts the databases back into the starting state before every run and is not timed.
Row measure(const std::string& name, int runs, const std::function<void()>& prepare,
            const std::function<void()>& qvRun, const std::function<void()>& rawRun) {
  Row row{name, {}, {}};
  for (int i = 0; i < runs; i++) {
    for (int k = 0; k < 2; k++) {
      bool qvTurn = (k == 0) == (i % 2 == 0);
      prepare();
      double t = seconds(qvTurn ? qvRun : rawRun);
      (qvTurn ? row.qv : row.raw).push_back(t);
      std::fprintf(stderr, "  %-28s run %d  %-3s %8.3f s\n", name.c_str(), i + 1,
                   qvTurn ? "qv" : "raw", t);
    }
  }
  return row;
}

// Prints the table of medians; with QV_BENCH_GOALS set, also appends one goal row per operation
// (goal, ratio, limit, verdict, tab-separated) to that file for the summary of scripts/bench.
void printTable(const std::vector<Row>& rows) {
  std::FILE* goals = nullptr;
  if (const char* path = std::getenv("QV_BENCH_GOALS"); path && *path)
    goals = std::fopen(path, "a");
  std::string load = "?";
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    char buf[32] = {};
    if (std::fscanf(f, "%31s", buf) == 1) load = buf;
    std::fclose(f);
  }
  std::printf("\n%-30s %12s %12s %8s %8s  %s\n", "operation", "qv median s", "raw median s",
              "ratio", "goal", "verdict");
  for (const auto& r : rows) {
    double q = median(r.qv), w = median(r.raw), goal = goalOf(r.operation);
    std::printf("%-30s %12.3f %12.3f %8.3f   <=%.2f  %s\n", r.operation.c_str(), q, w, q / w, goal,
                q / w <= goal ? "met" : "missed");
    if (goals) {
      std::fprintf(goals, "%s vs the raw tools\t%.2f\t<= %.2f\t%s\t%s\n", r.operation.c_str(),
                   q / w, goal, q / w <= goal ? "pass" : "miss", load.c_str());
    }
  }
  if (goals) std::fclose(goals);
}

Options parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (i + 1 >= argc) die("missing value for " + a);
    long v = std::atol(argv[++i]);
    if (v <= 0) die("invalid value for " + a);
    if (a == "--runs") {
      o.runs = static_cast<int>(v);
    } else if (a == "--items") {
      o.items = v;
    } else if (a == "--emails") {
      o.emails = v;
    } else {
      die("unknown option " + a);
    }
  }
  return o;
}

Connection waitForAdmin() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  while (true) {
    auto c = postgres::ConnectAdmin({}, environment());
    if (c) return std::move(*c);
    if (std::chrono::steady_clock::now() > deadline) die("administrator: " + c.error().message());
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

int run(int argc, char** argv) {
  auto o = parseArgs(argc, argv);
  auto admin = waitForAdmin();
  auto client = must(docker::Client::fromEnvironment(), "creating Docker client");
  auto container = must(postgres::quorvanePostgresContainer({}, client), "finding db container");
  client.closeIdleConnections();
  const std::vector<std::string> all = {kSource, kClone, kTarget, kAnon};
  auto dropAll = [&] {
    for (const auto& db : all) (void)postgres::DropDatabase({}, admin, db);
  };
  dropAll();
  for (const auto& db : all) must(postgres::CreateDatabase({}, admin, db, password(db)), db);

  std::fprintf(stderr, "fixtures: %ld bulk rows, %ld e-mail rows\n", o.items, o.emails);
  double fill = seconds([&] {
    fillSource(o);
    auto a = connectAs(kAnon, kAnon);
    execAll(a, usersTable(o.emails));
  });
  std::fprintf(stderr, "fixtures made in %.1f s; %s is %s, %s is %s\n", fill, kSource,
               databaseSize(admin, kSource).c_str(), kAnon, databaseSize(admin, kAnon).c_str());
  auto checkpoint = [&] { (void)must(admin.exec("CHECKPOINT"), "checkpoint"); };
  const std::vector<postgres::EmailColumn> columns = {{"public", "users", "email"}};
  const std::vector<std::string> preserved = {kPreserved};
  std::vector<Row> rows;

  // Clone into an empty target.
  auto emptyClone = [&] {
    must(postgres::RecreateDatabase({}, admin, kClone, kClone), "emptying clone target");
    checkpoint();
  };
  rows.push_back(measure(
      "CloneDatabase", o.runs, emptyClone,
      [&] { must(postgres::CloneDatabase({}, kSource, kClone), "CloneDatabase"); },
      [&] {
        docker({"exec", container, "sh", "-ec",
                "pg_dump -U qv -Fc --no-owner --no-privileges \"$1\" | pg_restore -U qv "
                "--no-owner --no-privileges --role=\"$2\" -d \"$2\"",
                "sh", kSource, kClone});
      }));

  // Replace a small target with the source through its URL, anonymising users.email.
  auto smallTarget = [&] {
    must(postgres::RecreateDatabase({}, admin, kTarget, kTarget), "recreating target");
    auto c = connectAs(kTarget, kTarget);
    execAll(c, {"CREATE TABLE old_data AS SELECT g AS id FROM generate_series(1, 1000) AS g"});
    checkpoint();
  };
  const std::string sourceURL = std::string("postgresql://") + kSource + ":" + password(kSource) +
                                "@localhost:5432/" + kSource;
  long qvReplaced = 0, rawReplaced = 0;
  rows.push_back(measure(
      "ReplaceDatabaseFromURL", o.runs, smallTarget,
      [&] {
        qvReplaced =
            must(postgres::ReplaceDatabaseFromURL({}, environment(), sourceURL, kTarget, kTarget,
                                                  password(kTarget), columns, preserved),
                 "ReplaceDatabaseFromURL");
      },
      [&] {
        const std::string src = "/tmp/bench-source.dump", dst = "/tmp/bench-target.dump";
        docker({"exec", "-e", "PGPASSWORD=" + password(kSource), container, "pg_dump",
                "--format=custom", "--no-owner", "--no-privileges", "--file", src,
                std::string("postgresql://") + kSource + "@localhost:5432/" + kSource});
        docker({"exec", container, "pg_dump", "--format=custom", "--file", dst, "--create",
                "--username=qv", kTarget});
        docker({"exec", container, "psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-U", "qv", "-d",
                "qv", "-c", std::string("DROP DATABASE IF EXISTS ") + kTarget + " WITH (FORCE)",
                "-c", std::string("CREATE DATABASE ") + kTarget + " OWNER " + kTarget});
        docker({"exec", container, "pg_restore", "--exit-on-error", "--no-owner", "--no-privileges",
                "--username", kTarget, "--dbname", kTarget, src});
        rawReplaced =
            updatedRows(docker({"exec", container, "psql", "-X", "-v", "ON_ERROR_STOP=1", "-U",
                                "qv", "-d", kTarget, "-c", rawUpdate("0123456789abcdef")}));
        docker({"exec", container, "rm", "-f", src, dst});
      }));

  // Anonymise a freshly written table.
  auto freshUsers = [&] {
    auto c = connectAs(kAnon, kAnon);
    execAll(c, usersTable(o.emails));
    checkpoint();
  };
  long qvAnon = 0, rawAnon = 0;
  rows.push_back(measure(
      "AnonymizeEmailColumns " + std::to_string(o.emails / 1000) + "k", o.runs, freshUsers,
      [&] {
        qvAnon = must(postgres::AnonymizeEmailColumns({}, environment(), kAnon, kAnon,
                                                      password(kAnon), columns, preserved),
                      "AnonymizeEmailColumns");
      },
      [&] {
        rawAnon =
            updatedRows(docker({"exec", container, "psql", "-X", "-v", "ON_ERROR_STOP=1", "-U",
                                "qv", "-d", kAnon, "-c", rawUpdate("0123456789abcdef")}));
      }));

  std::fprintf(stderr, "rewritten addresses: replace qv %ld raw %ld; anonymise qv %ld raw %ld\n",
               qvReplaced, rawReplaced, qvAnon, rawAnon);
  if (qvReplaced != rawReplaced || qvAnon != rawAnon) die("qv and the raw UPDATE disagree");
  dropAll();
  printTable(rows);
  return 0;
}

}  // namespace
}  // namespace qv::bench

int main(int argc, char** argv) {
  return qv::bench::run(argc, argv);
}
