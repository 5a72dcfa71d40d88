#include "base/json.hpp"
#include "base/quote.hpp"
#include "cli/common.hpp"
#include "cli/handlers.hpp"
#include "postgres/admin.hpp"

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

// Deletes the record of the name under the state lock; a missing record leaves the file as is.
Result<> removeDBFromState(const state::Manager& manager, const std::string& name,
                           std::stop_token stop) {
  auto locked = manager.Read(std::move(stop));
  if (!locked) return base::fail(std::move(locked).error());
  if (locked->state.databases.erase(name) == 0) return {};
  return manager.Write(locked->state);
}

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

Result<int> runDBRm(Invocation& inv) {
  const std::string name = inv.args.empty() ? "" : inv.args[0];
  if (name.empty()) return base::fail("database name cannot be empty");

  auto stateManager = quorvaneStateManager();
  if (!stateManager) return base::fail(std::move(stateManager).error());
  const state::Manager& manager = *stateManager;

  auto conn = postgres::ConnectAdmin(inv.stop, base::processEnvironment());
  if (!conn) return base::fail(std::move(conn).error());
  auto exists = postgres::DatabaseExists(inv.stop, *conn, name);
  if (!exists) return base::fail(std::move(exists).error());

  if (!*exists) {
    if (auto r = removeDBFromState(manager, name, inv.stop); !r) {
      return base::wrap("removing from state", std::move(r).error());
    }
    printDBRm(inv,
              {name, false, "database " + base::quote(name) + " does not exist — nothing to do"});
    return 0;
  }

  if (!inv.flagBool("yes")) {
    auto go = confirmTypedYes(inv,
                              "This will permanently delete database " + base::quote(name) +
                                  " and user " + base::quote(name) + ".",
                              kContinuePrompt);
    if (!go) return base::fail(std::move(go).error());
    if (!*go) return 0;
  }

  if (auto r = postgres::DropDatabase(inv.stop, *conn, name); !r) {
    return base::fail(std::move(r).error());
  }
  if (auto r = removeDBFromState(manager, name, inv.stop); !r) {
    return base::wrap("removing from state", std::move(r).error());
  }
  printDBRm(inv, {name, true, ""});
  return 0;
}

}  // namespace qv::cli
