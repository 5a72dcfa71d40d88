#include "cli/common.hpp"
#include "cli/handlers.hpp"
#include "cli/provisioned.hpp"
#include "project/provision.hpp"

namespace qv::cli {

// qv db create <name>: the database and its user, recorded; a recorded one is shown as it is.
Result<int> runDBCreate(Invocation& inv) {
  const std::string name = inv.args.empty() ? "" : inv.args[0];
  if (name.empty()) return base::fail("database name cannot be empty");
  auto db = project::provisionDatabase(inv.world.env, inv.stop, name);
  if (!db) return base::fail(std::move(db).error());
  printDBCreate(inv, *db);
  return 0;
}

}  // namespace qv::cli
