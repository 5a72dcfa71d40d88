// qv db ls and qv bucket ls: the state's records of one kind, and with --check what the server
// holds against them.
#include "base/json.hpp"
#include "base/quote.hpp"
#include "base/time.hpp"
#include "cli/common.hpp"
#include "cli/handlers.hpp"
#include "inventory/drift.hpp"

#include <functional>
#include <string>
#include <vector>

namespace qv::cli {
namespace {

// One record as the list shows it: its key in the state, its name, the login that goes with it
// (a database's role, a bucket's access key) and when it was made.
struct Listed {
  std::string key;
  std::string name;
  std::string login;
  base::Time created;
};

// What differs between the two lists.
struct ListKind {
  const char* plural;      // "databases": the JSON key under --check, and the checking error
  const char* loginField;  // JSON field of the login
  const char* none;        // said at a terminal when there is nothing to list
};

using DriftCheck = std::function<Result<std::vector<inventory::Drift>>(
    std::stop_token, const state::State&, const base::Getenv&)>;

// A record's drift, as one text column: "ok", or what is missing.
std::string recordColumn(const std::vector<inventory::Drift>& drift, const std::string& key) {
  std::string out;
  for (const auto& d : drift) {
    if (d.record != key) continue;
    out += (out.empty() ? "" : ", ") + std::string(inventory::kindName(d.kind)) + " missing";
  }
  return out.empty() ? "ok" : out;
}

// Prints the records, and with --check their drift and what the server holds unrecorded; exit
// status 1 when anything drifted.
Result<int> listRecords(Invocation& inv, const ListKind& kind,
                        const std::function<std::vector<Listed>(const state::State&)>& records,
                        const DriftCheck& checkDrift) {
  auto locked = readQuorvaneState(inv, inv.stop);
  if (!locked) return base::fail(std::move(locked).error());
  const state::State st = locked->state;
  locked->release();
  const std::vector<Listed> rows = records(st);

  const bool check = inv.flagBool("check");
  std::vector<inventory::Drift> drift;
  if (check) {
    auto found = checkDrift(inv.stop, st, inv.world.env);
    if (!found) {
      return base::wrap(std::string("checking ") + kind.plural, std::move(found).error());
    }
    drift = std::move(*found);
  }

  if (inv.json()) {
    base::Json list = base::Json::array();
    for (const auto& row : rows) {
      base::Json j = base::Json::object();
      j["name"] = row.name;
      j[kind.loginField] = row.login;
      j["created_at"] = base::format_rfc3339(row.created);
      if (check) {
        j["drift"] = base::Json::array();
        for (const auto& d : drift) {
          if (d.record == row.key) j["drift"].push_back(inventory::driftJSON(d));
        }
      }
      list.push_back(std::move(j));
    }
    if (!check) {
      printJSON(inv, list);
      return 0;
    }
    base::Json doc = base::Json::object();
    doc[kind.plural] = std::move(list);
    doc["unrecorded"] = base::Json::array();
    for (const auto& d : drift) {
      if (d.problem == inventory::Problem::unrecorded) {
        doc["unrecorded"].push_back(inventory::driftJSON(d));
      }
    }
    printJSON(inv, doc);
    return drift.empty() ? 0 : 1;
  }

  if (rows.empty() && drift.empty() && inv.term.out_is_tty) inv.term.out << kind.none << "\n";
  for (const auto& row : rows) {
    inv.term.out << base::shown(row.name) << "\t" << base::shown(row.login) << "\t"
                 << base::format_rfc3339(row.created);
    if (check) inv.term.out << "\t" << recordColumn(drift, row.key);
    inv.term.out << "\n";
  }
  for (const auto& d : drift) {
    if (d.problem != inventory::Problem::unrecorded) continue;
    inv.term.out << base::shown(d.name) << "\t-\t-\tunrecorded " << inventory::kindName(d.kind)
                 << "\n";
  }
  inv.term.out.flush();
  return drift.empty() ? 0 : 1;
}

}  // namespace

Result<int> runDBLs(Invocation& inv) {
  auto records = [](const state::State& st) {
    std::vector<Listed> rows;
    for (const auto& [key, rec] : st.databases) {
      rows.push_back({key, rec.name, rec.user, rec.created_at});
    }
    return rows;
  };
  return listRecords(inv, {"databases", "user", "No databases."}, records,
                     inventory::DatabaseDrift);
}

Result<int> runBucketLs(Invocation& inv) {
  auto records = [](const state::State& st) {
    std::vector<Listed> rows;
    for (const auto& [key, rec] : st.buckets) {
      rows.push_back({key, rec.name, rec.access_key, rec.created_at});
    }
    return rows;
  };
  return listRecords(inv, {"buckets", "access_key", "No buckets."}, records,
                     inventory::BucketDrift);
}

}  // namespace qv::cli
