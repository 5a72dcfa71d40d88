/*
 * Lists the recorded buckets from the home's state, tab-separated or as JSON. With --check it also
 * compares them with what inventory::BucketDrift finds. This adds a drift column or array for each
 * record, plus entries for unrecorded resources, and the command exits 1 when any drift is found.
 */
#include "base/json.hpp"
#include "base/quote.hpp"
#include "base/time.hpp"
#include "cli/common.hpp"
#include "cli/handlers.hpp"
#include "inventory/drift.hpp"

#include <string>
#include <vector>

namespace qv::cli {
namespace {

// A record's drift, as one text column: "ok", or what is missing.
std::string recordColumn(const std::vector<inventory::Drift>& drift, const std::string& key) {
  // Joins every drift for this record key; two matches give "<kind> missing, <kind> missing", none
  // gives "ok".
  std::string out;
  for (const auto& d : drift) {
    if (d.record != key) continue;
    out += (out.empty() ? "" : ", ") + std::string(inventory::kindName(d.kind)) + " missing";
  }
  return out.empty() ? "ok" : out;
}

}  // namespace

Result<int> runBucketLs(Invocation& inv) {
  auto locked = readQuorvaneState(inv.stop);
  if (!locked) return base::fail(std::move(locked).error());
  // The state is copied and the lock released so it is not held while drift is checked.
  const state::State st = locked->state;
  locked->release();

  const bool check = inv.flagBool("check");
  std::vector<inventory::Drift> drift;
  if (check) {
    auto found = inventory::BucketDrift(inv.stop, st, base::processEnvironment());
    if (!found) return base::wrap("checking buckets", std::move(found).error());
    drift = std::move(*found);
  }

  if (inv.json()) {
    base::Json list = base::Json::array();
    for (const auto& [key, rec] : st.buckets) {
      base::Json j = base::Json::object();
      j["name"] = rec.name;
      j["access_key"] = rec.access_key;
      j["created_at"] = base::format_rfc3339(rec.created_at);
      if (check) {
        j["drift"] = base::Json::array();
        for (const auto& d : drift) {
          if (d.record == key) j["drift"].push_back(inventory::driftJSON(d));
        }
      }
      list.push_back(std::move(j));
    }
    // Without --check the output stays a bare array; with it, an object also carries the
    // unrecorded entries.
    if (!check) {
      printJSON(inv, list);
      return 0;
    }
    base::Json doc = base::Json::object();
    doc["buckets"] = std::move(list);
    doc["unrecorded"] = base::Json::array();
    for (const auto& d : drift) {
      if (d.problem == inventory::Problem::unrecorded) {
        doc["unrecorded"].push_back(inventory::driftJSON(d));
      }
    }
    printJSON(inv, doc);
    return drift.empty() ? 0 : 1;
  }

  // The empty-list message goes only to a terminal, so piped output stays empty.
  if (st.buckets.empty() && drift.empty() && inv.term.out_is_tty) inv.term.out << "No buckets.\n";
  for (const auto& [key, rec] : st.buckets) {
    inv.term.out << base::shown(rec.name) << "\t" << base::shown(rec.access_key) << "\t"
                 << base::format_rfc3339(rec.created_at);
    if (check) inv.term.out << "\t" << recordColumn(drift, key);
    inv.term.out << "\n";
  }
  for (const auto& d : drift) {
    if (d.problem != inventory::Problem::unrecorded) continue;
    // Unrecorded resources have no access key or creation time, shown as "-".
    inv.term.out << base::shown(d.name) << "\t-\t-\tunrecorded " << inventory::kindName(d.kind)
                 << "\n";
  }
  inv.term.out.flush();
  return drift.empty() ? 0 : 1;
}

}  // namespace qv::cli
