/*
 * Validates and rewrites e-mail addresses in named columns of a restored database.
 * parseEmailColumns and normalizePreservedDomains turn command-line values into EmailColumn
 * entries and lower-case domains. AnonymizeEmailColumns then connects as the project role and
 * opens one transaction. For each column it runs the catalog query, then the generated UPDATE.
 * TxGuard issues ROLLBACK on every early return, so the rewrites persist only when the final
 * COMMIT succeeds.
 */
#include "postgres/anonymize.hpp"

#include "base/quote.hpp"
#include "base/strings.hpp"
#include "postgres/admin.hpp"
#include "postgres/connection.hpp"
#include "postgres/replace.hpp"

#include <algorithm>

namespace qv::postgres {
namespace {

constexpr const char* kAddressPattern = "^[^[:space:]@]+@[^[:space:]@]+\\.[^[:space:]@]+$";

// Returns one row per matching column: the type category, the table owner, whether the table is a
// parent in pg_inherits, and whether the column sits in a foreign key on either side. Only
// ordinary and partitioned tables, user columns and undropped columns count, so an absent column
// yields no rows.
constexpr const char* kInspectColumn = R"(
SELECT t.typcategory::text,
       pg_get_userbyid(c.relowner),
       EXISTS (SELECT 1 FROM pg_catalog.pg_inherits AS i WHERE i.inhparent = c.oid),
       EXISTS (
         SELECT 1 FROM pg_catalog.pg_constraint AS con
         WHERE con.contype = 'f'
           AND ((con.conrelid = c.oid AND a.attnum = ANY(con.conkey))
             OR (con.confrelid = c.oid AND a.attnum = ANY(con.confkey)))
       )
FROM pg_catalog.pg_attribute AS a
JOIN pg_catalog.pg_class AS c ON c.oid = a.attrelid
JOIN pg_catalog.pg_namespace AS n ON n.oid = c.relnamespace
JOIN pg_catalog.pg_type AS t ON t.oid = a.atttypid
WHERE n.nspname = $1 AND c.relname = $2 AND a.attname = $3
  AND c.relkind IN ('r', 'p') AND a.attnum > 0 AND NOT a.attisdropped)";

// rfind with position 0 is a prefix test, so "pg_catalog" and "pg_toast" both count, as does
// information_schema.
bool isSystemSchema(const std::string& schema) {
  return schema == "information_schema" || schema.rfind("pg_", 0) == 0;
}

std::string updateStatement(const EmailColumn& col) {
  auto table = quoteIdentifier(col.Schema) + "." + quoteIdentifier(col.Table);
  auto c = quoteIdentifier(col.Column);
  return "UPDATE ONLY " + table + "\n  SET " + c + " = md5(" + c +
         "::text || $1) || '@example.test'\n  WHERE " + c + " IS NOT NULL\n  AND " + c +
         "::text ~* $2\n  AND NOT (lower(split_part(" + c + "::text, '@', 2)) = ANY($3::text[]))";
}

// Rolls the open transaction back unless it was committed; nothing cancels the rollback.
class TxGuard {
 public:
  explicit TxGuard(Connection& c) : conn_(c) {}
  // ROLLBACK runs without a stop token, so it is still sent after a cancellation. Its failure is
  // ignored.
  ~TxGuard() {
    if (!done_) (void)conn_.exec("ROLLBACK");
  }
  // Call this only after COMMIT has succeeded. Otherwise the destructor still rolls back.
  void committed() { done_ = true; }

 private:
  Connection& conn_;
  bool done_ = false;
};

}  // namespace

// Splits at every dot. "users.email" becomes public.users.email, and "s.users.email" keeps schema
// s. "a.b.c.d" fails, and "a..b" fails on an empty part. Duplicates are found by exact comparison
// and keep their first position.
Result<std::vector<EmailColumn>> parseEmailColumns(const std::vector<std::string>& values) {
  std::vector<EmailColumn> out;
  for (const auto& v : values) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
      auto dot = v.find('.', start);
      parts.push_back(v.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    EmailColumn col;
    if (parts.size() == 2) {
      col = {"public", parts[0], parts[1]};
    } else if (parts.size() == 3) {
      col = {parts[0], parts[1], parts[2]};
    } else {
      return base::fail("invalid --email-column " + base::quote(v) +
                        " — use table.column or schema.table.column");
    }
    if (col.Schema.empty() || col.Table.empty() || col.Column.empty()) {
      return base::fail("invalid --email-column " + base::quote(v) +
                        " — identifiers cannot be empty");
    }
    if (isSystemSchema(col.Schema)) {
      return base::fail("invalid --email-column " + base::quote(v) +
                        " — system schemas cannot be anonymized");
    }
    if (std::find(out.begin(), out.end(), col) == out.end()) out.push_back(std::move(col));
  }
  return out;
}

// " @Example.COM " becomes "example.com". A lone "@" or an all-space entry is dropped.
std::vector<std::string> normalizePreservedDomains(const std::vector<std::string>& domains) {
  std::vector<std::string> out;
  for (const auto& d : domains) {
    std::string s = base::toLower(base::trimSpace(d));
    if (!s.empty() && s.front() == '@') s.erase(0, 1);
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

Result<std::int64_t> AnonymizeEmailColumns(std::stop_token stop, const base::Getenv& env,
                                           const std::string& database,
                                           const std::string& projectRole,
                                           const std::string& rolePassword,
                                           const std::vector<EmailColumn>& columns,
                                           const std::vector<std::string>& preservedDomains) {
  if (columns.empty()) return 0;
  auto domains = normalizePreservedDomains(preservedDomains);
  // One salt per run: equal addresses hash alike within this run but differently in another run.
  auto salt = randomSnapshotSuffix();
  if (!salt) return base::wrap("generating anonymization salt", std::move(salt).error());

  // Only host and port are kept from the administrator settings. User and password are replaced
  // below.
  auto settings = adminSettings(env, database);
  if (!settings) {
    return base::wrap("parsing admin database configuration", std::move(settings).error());
  }
  // The update fires the restored tables' triggers: as the administrator a trigger could take
  // any right it liked (SET ROLE would not help, a trigger can RESET it).
  settings->user = projectRole;
  settings->password = rolePassword;
  auto conn = Connect(*settings, stop);
  if (!conn) return base::wrap("connecting to restored database", std::move(conn).error());

  if (auto r = conn->exec("BEGIN", {}, stop); !r) {
    return base::wrap("starting email anonymization transaction", std::move(r).error());
  }
  // The guard is created only after BEGIN succeeds, so a failed BEGIN sends no ROLLBACK.
  TxGuard tx(*conn);

  std::int64_t total = 0;
  for (const auto& col : columns) {
    // Checked again here because callers may pass columns that did not go through
    // parseEmailColumns.
    if (col.Schema.empty() || col.Table.empty() || col.Column.empty()) {
      return base::fail("email column schema, table, and column are required");
    }
    auto where = col.Schema + "." + col.Table + "." + col.Column;
    if (isSystemSchema(col.Schema)) {
      return base::fail("email column " + where + " uses protected schema " +
                        base::quote(col.Schema));
    }
    auto rows = conn->query(kInspectColumn, {col.Schema, col.Table, col.Column}, stop);
    if (!rows) return base::wrap("inspecting email column " + where, std::move(rows).error());
    // No rows means the column is missing, dropped, or not in an ordinary or partitioned table.
    if (rows->size() == 0) return base::fail("email column " + where + " does not exist");
    const auto& row = rows->values[0];
    const auto& owner = row[1];
    if (owner != projectRole) {
      return base::fail("email column " + where + " belongs to role " + base::quote(owner) +
                        ", not project role " + base::quote(projectRole));
    }
    // Category "S" is the catalog's string category, which covers text, varchar and similar types.
    if (row[0] != "S") return base::fail("email column " + where + " is not a string column");
    if (row[2] == "t") {
      return base::fail("email column " + where +
                        " belongs to a partitioned or inherited parent — name each leaf table "
                        "explicitly");
    }
    if (row[3] == "t") {
      return base::fail("email column " + where +
                        " participates in a foreign key and cannot be safely anonymized");
    }
    // exec returns the UPDATE's affected-row count, which is added to the total for all columns.
    auto n =
        conn->exec(updateStatement(col), {*salt, kAddressPattern, textArrayLiteral(domains)}, stop);
    if (!n) return base::wrap("anonymizing email column " + where, std::move(n).error());
    total += *n;
  }

  if (auto r = conn->exec("COMMIT", {}, stop); !r) {
    return base::wrap("committing email anonymization", std::move(r).error());
  }
  tx.committed();
  return total;
}

}  // namespace qv::postgres
