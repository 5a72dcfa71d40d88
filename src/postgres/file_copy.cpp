#include "postgres/file_copy.hpp"

#include "base/quote.hpp"
#include "postgres/admin.hpp"
#include "postgres/replace.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

namespace qv::postgres {
namespace {

// How long qv's own connections to the source may take to go away before it counts as in use.
constexpr auto kSettleTime = std::chrono::seconds(1);

// Rolls the open transaction back unless it was committed.
class Transaction {
 public:
  explicit Transaction(Connection& c) : conn_(c) {}
  ~Transaction() {
    if (open_) (void)conn_.exec("ROLLBACK");
  }
  Result<> begin(std::stop_token stop) {
    if (auto r = conn_.exec("BEGIN", {}, stop); !r) return base::fail(std::move(r).error());
    open_ = true;
    return {};
  }
  Result<> commit(std::stop_token stop) {
    if (auto r = conn_.exec("COMMIT", {}, stop); !r) return base::fail(std::move(r).error());
    open_ = false;
    return {};
  }

 private:
  Connection& conn_;
  bool open_ = false;
};

Result<std::string> single(Connection& conn, const std::string& sql,
                           const std::vector<std::string>& params, std::stop_token stop) {
  auto rows = conn.query(sql, params, stop);
  if (!rows) return base::fail(std::move(rows).error());
  if (rows->size() != 1 || rows->values[0].size() != 1) {
    return base::fail("unexpected result shape of: " + sql);
  }
  return rows->values[0][0];
}

// The shared objects (databases, tablespaces) that the role owns, each with its access list, as
// one text: REASSIGN OWNED hands these over too, and they must end as they were.
constexpr const char* kSharedOwned = R"(
SELECT coalesce(string_agg(kind || ' ' || quote_ident(name) || ' ' || coalesce(acl, '-'), E'\n'
                           ORDER BY kind, name), '')
FROM (SELECT 'DATABASE' AS kind, datname::text AS name, datacl::text AS acl
        FROM pg_catalog.pg_database WHERE datdba = $1::oid
      UNION ALL
      SELECT 'TABLESPACE', spcname::text, spcacl::text
        FROM pg_catalog.pg_tablespace WHERE spcowner = $1::oid) AS owned)";

// What ties the role to this database: objects it owns, rights it holds, default privileges.
constexpr const char* kLocalTies = R"(
SELECT count(*) FROM pg_catalog.pg_shdepend
WHERE dbid = (SELECT oid FROM pg_catalog.pg_database WHERE datname = pg_catalog.current_database())
  AND refclassid = 'pg_catalog.pg_authid'::pg_catalog.regclass AND refobjid = $1::oid)";

// Rights the role holds on shared objects: DROP OWNED would revoke those everywhere.
constexpr const char* kSharedRights = R"(
SELECT count(*) FROM pg_catalog.pg_shdepend
WHERE dbid = 0 AND refclassid = 'pg_catalog.pg_authid'::pg_catalog.regclass
  AND refobjid = $1::oid AND deptype = 'a')";

// In the copy: every object of the source role goes to the target role, and every right of the
// source role there is removed. The empty string when done; otherwise why the copy does not fit.
Result<std::string> handOver(std::stop_token stop, const base::Getenv& env,
                             const std::string& database, const std::string& sourceRole,
                             const std::string& targetRole) {
  auto settings = adminSettings(env, database);
  if (!settings) return base::fail(std::move(settings).error());
  auto conn = Connect(*settings, stop);
  if (!conn) return base::wrap("connecting to the copy", std::move(conn).error());
  Transaction tx(*conn);
  if (auto r = tx.begin(stop); !r) return base::fail(std::move(r).error());
  // Only the catalogs are named below; nothing of the copy is looked up by name.
  if (auto r = conn->exec("SET LOCAL search_path = pg_catalog, pg_temp", {}, stop); !r) {
    return base::fail(std::move(r).error());
  }
  auto source =
      single(*conn, "SELECT oid FROM pg_catalog.pg_roles WHERE rolname = $1", {sourceRole}, stop);
  if (!source) return base::wrap("finding role " + sourceRole, std::move(source).error());
  if (auto target = single(*conn, "SELECT oid FROM pg_catalog.pg_roles WHERE rolname = $1",
                           {targetRole}, stop);
      !target) {
    return base::wrap("finding role " + targetRole, std::move(target).error());
  }

  // Event triggers are the one kind of the database's own code that ownership changes and
  // revocations would run.
  auto triggers = single(*conn, "SELECT count(*) FROM pg_catalog.pg_event_trigger", {}, stop);
  if (!triggers) return base::fail(std::move(triggers).error());
  if (*triggers != "0") return std::string("the database has event triggers");
  auto sharedRights = single(*conn, kSharedRights, {*source}, stop);
  if (!sharedRights) return base::fail(std::move(sharedRights).error());
  if (*sharedRights != "0") {
    return "role " + sourceRole + " holds rights on databases or tablespaces";
  }
  auto sharedBefore = single(*conn, kSharedOwned, {*source}, stop);
  if (!sharedBefore) return base::fail(std::move(sharedBefore).error());
  auto sharedNames = conn->query(
      "SELECT 'DATABASE', quote_ident(datname) FROM pg_catalog.pg_database WHERE datdba = $1::oid "
      "UNION ALL SELECT 'TABLESPACE', quote_ident(spcname) FROM pg_catalog.pg_tablespace "
      "WHERE spcowner = $1::oid",
      {*source}, stop);
  if (!sharedNames) return base::fail(std::move(sharedNames).error());

  const std::string from = quoteIdentifier(sourceRole), to = quoteIdentifier(targetRole);
  if (auto r = conn->exec("REASSIGN OWNED BY " + from + " TO " + to, {}, stop); !r) {
    return base::wrap("handing the objects to " + targetRole, std::move(r).error());
  }
  // REASSIGN OWNED also hands over the databases and tablespaces the role owns, the source
  // database among them; they go back before anything is committed.
  for (const auto& row : sharedNames->values) {
    if (auto r = conn->exec("ALTER " + row[0] + " " + row[1] + " OWNER TO " + from, {}, stop); !r) {
      return base::wrap("giving " + row[1] + " back to " + sourceRole, std::move(r).error());
    }
  }
  // The role now owns nothing here: this revokes its rights and default privileges in this
  // database alone (it holds none on shared objects, checked above).
  if (auto r = conn->exec("DROP OWNED BY " + from, {}, stop); !r) {
    return base::wrap("removing the rights of " + sourceRole, std::move(r).error());
  }

  auto sharedAfter = single(*conn, kSharedOwned, {*source}, stop);
  if (!sharedAfter) return base::fail(std::move(sharedAfter).error());
  if (*sharedAfter != *sharedBefore) {
    return "the databases of role " + sourceRole + " would not end as they were";
  }
  auto ties = single(*conn, kLocalTies, {*source}, stop);
  if (!ties) return base::fail(std::move(ties).error());
  if (*ties != "0") return "role " + sourceRole + " would keep objects or rights in the copy";
  if (auto r = tx.commit(stop); !r) return base::fail(std::move(r).error());
  return std::string();
}

}  // namespace

namespace {

// Whether anyone but `admin` is connected to the database: anyone at all, and anyone but qv.
struct Connected {
  bool anyone = false;
  bool others = false;
};

Result<Connected> connectedTo(std::stop_token stop, Connection& admin,
                              const std::string& database) {
  auto rows = admin.query(
      "SELECT count(*), count(*) FILTER (WHERE application_name IS DISTINCT FROM $2) FROM "
      "pg_catalog.pg_stat_activity WHERE datname = $1 AND pid <> pg_catalog.pg_backend_pid()",
      {database, kApplicationName}, stop);
  if (!rows) return base::wrap("checking connections to " + database, std::move(rows).error());
  if (rows->size() != 1 || rows->values[0].size() != 2)
    return base::fail("checking connections to " + database + ": unexpected result shape");
  return Connected{rows->values[0][0] != "0", rows->values[0][1] != "0"};
}

}  // namespace

Result<FileCopyOutcome> CopyDatabaseFiles(std::stop_token stop, Connection& admin,
                                          const base::Getenv& env, const std::string& source,
                                          const std::string& sourceRole, const std::string& target,
                                          const std::string& targetRole) {
  // A client that has just disconnected leaves its server process behind for a moment. qv's own
  // connections are closed by the time a copy starts, so the source waits a little for those
  // to go; anyone else's connection means the project is using it.
  const auto settle = std::chrono::steady_clock::now() + kSettleTime;
  for (;;) {
    auto connected = connectedTo(stop, admin, source);
    if (!connected) return base::fail(std::move(connected).error());
    if (!connected->anyone) break;
    if (connected->others || std::chrono::steady_clock::now() >= settle || stop.stop_requested()) {
      return FileCopyOutcome{false, "the source database is in use"};
    }
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, stop, std::chrono::milliseconds(50), [] { return false; });
  }
  auto version = single(admin, "SHOW server_version_num", {}, stop);
  if (!version) return base::wrap("reading the server version", std::move(version).error());
  // Before 15 a template copy is always a file copy; from 15 on it has to be asked for.
  const bool strategy = std::atol(version->c_str()) >= 150000;

  // The target goes back to empty and owned by its role whenever the copy is not kept.
  auto empty = [&](std::string reason) -> Result<FileCopyOutcome> {
    if (auto r = RecreateDatabase(stop, admin, target, targetRole); !r) {
      return base::fail(std::move(r).error());
    }
    return FileCopyOutcome{false, std::move(reason)};
  };

  if (auto r = DropDatabaseOnly(stop, admin, target); !r) return base::fail(std::move(r).error());
  std::string create = "CREATE DATABASE " + quoteIdentifier(target) + " TEMPLATE " +
                       quoteIdentifier(source) + (strategy ? " STRATEGY FILE_COPY" : "") +
                       " OWNER " + quoteIdentifier(targetRole);
  // Someone may have connected since the check: the server refuses then, and the caller copies
  // the other way.
  if (auto r = admin.exec(create, {}, stop); !r) {
    return empty("the server did not copy it (" + r.error().message() + ")");
  }
  auto handed = handOver(stop, env, target, sourceRole, targetRole);
  if (!handed) {
    auto error = std::move(handed).error();
    if (auto r = empty(""); !r) return base::fail(std::move(r).error());
    return base::wrap("handing the copy of " + source + " to " + targetRole, std::move(error));
  }
  if (!handed->empty()) return empty(*handed);
  return FileCopyOutcome{true, ""};
}

Result<CopyReport> CopyDatabase(std::stop_token stop, Connection& admin, const base::Getenv& env,
                                const std::string& source, const std::string& sourceRole,
                                const std::string& target, const std::string& targetRole) {
  auto files = CopyDatabaseFiles(stop, admin, env, source, sourceRole, target, targetRole);
  if (!files) return base::fail(std::move(files).error());
  if (files->copied) return CopyReport{true, ""};
  if (auto r = CloneDatabase(env, stop, source, target); !r)
    return base::fail(std::move(r).error());
  return CopyReport{false, files->reason};
}

std::string copyNote(const std::string& source, const CopyReport& report) {
  if (report.fileCopy) return "Copied database " + base::quote(source) + " by file copy.";
  return "Copied database " + base::quote(source) + " by dump and restore: " + report.reason + ".";
}

}  // namespace qv::postgres
