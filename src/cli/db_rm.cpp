#include "base/json.hpp"
#include "base/quote.hpp"
#include "cli/common.hpp"
#include "cli/handlers.hpp"
#include "project/provision.hpp"

namespace qv::cli {
namespace {

// The record printed by `qv db rm --json`.
struct dbRmOutput {
  std::string name;
  bool removed = false;
  std::string notice;  // left out when empty

  base::Json toJSON() const {
    base::Json j = base::Json::object();
    j["name"] = name;
    j["removed"] = removed;
    if (!notice.empty()) j["notice"] = notice;
    return j;
  }
};

void printDBRm(Invocation& inv, const dbRmOutput& o) {
  if (inv.json()) {
    printJSON(inv, o.toJSON());
    return;
  }
  if (!o.notice.empty()) {
    inv.term.out << o.notice << "\n";
  } else {
    inv.term.out << "Removed database " << base::quote(o.name) << " and user "
                 << base::quote(o.name) << ".\n";
  }
  inv.term.out.flush();
}

}  // namespace

// qv db rm <name>: drops the database and its user after a typed "yes" (or --yes) and forgets
// its record.
Result<int> runDBRm(Invocation& inv) {
  const std::string name = inv.args.empty() ? "" : inv.args[0];
  if (name.empty()) return base::fail("database name cannot be empty");
  auto removal = project::removeDatabase(inv.world.env, inv.stop, name, confirmRemoval(inv));
  if (!removal) return base::fail(std::move(removal).error());
  if (removal->aborted) return 0;
  printDBRm(inv, {name, removal->removed, removal->notice});
  return 0;
}

}  // namespace qv::cli
