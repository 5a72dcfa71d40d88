#include "base/json.hpp"
#include "base/quote.hpp"
#include "base/random.hpp"
#include "base/time.hpp"
#include "cli/common.hpp"
#include "cli/handlers.hpp"
#include "postgres/admin.hpp"

namespace qv::cli {
namespace {

// The record printed by `qv db create --json`.
struct dbCreateOutput {
  std::string name;
  std::string user;
  std::string password;
  std::string connection_string;
  std::string created_at;  // left out when empty
  bool exists = false;     // left out when false

  base::Json toJSON() const {
    base::Json j = base::Json::object();
    j["name"] = name;
    j["user"] = user;
    j["password"] = password;
    j["connection_string"] = connection_string;
    if (!created_at.empty()) j["created_at"] = created_at;
    if (exists) j["exists"] = true;
    return j;
  }
};

// The URL for tools on the host; containers use the in-network URL of the project env file.
std::string connectionString(const std::string& user, const std::string& password,
                             const std::string& database) {
  return "postgres://" + user + ":" + password + "@localhost:5432/" + database + "?sslmode=disable";
}

void printDBCreate(Invocation& inv, const dbCreateOutput& o) {
  if (inv.json()) {
    printJSON(inv, o.toJSON());
    return;
  }
  if (o.exists) {
    inv.term.out << "Database " << base::quote(o.name) << " already exists (tracked by qv).\n";
  } else {
    inv.term.out << "Created database " << base::quote(o.name) << " and user "
                 << base::quote(o.user) << ".\n";
  }
  inv.term.out << o.connection_string << "\n";
  inv.term.out.flush();
}

}  // namespace

Result<int> runDBCreate(Invocation& inv) {
  return createDatabase(inv, inv.args.empty() ? "" : inv.args[0]);
}

Result<int> createDatabase(Invocation& inv, const std::string& name) {
  if (name.empty()) return base::fail("database name cannot be empty");

  auto stateManager = quorvaneStateManager();
  if (!stateManager) return base::fail(std::move(stateManager).error());
  const state::Manager& manager = *stateManager;

  // The lock stays held through the server work, so concurrent creations wait for each other
  // and a second creation of the same name finds the first one's record.
  auto locked = manager.Read(inv.stop);
  if (!locked) return base::wrap("reading state", std::move(locked).error());

  if (auto it = locked->state.databases.find(name); it != locked->state.databases.end()) {
    const auto& rec = it->second;
    printDBCreate(inv, {rec.name, rec.name, rec.password,
                        connectionString(rec.name, rec.password, rec.name), "", true});
    return 0;
  }

  auto conn = postgres::ConnectAdmin(inv.stop, base::processEnvironment());
  if (!conn) return base::fail(std::move(conn).error());
  auto exists = postgres::DatabaseExists(inv.stop, *conn, name);
  if (!exists) return base::fail(std::move(exists).error());
  if (*exists) {
    return base::fail("database " + base::quote(name) +
                      " already exists in Postgres but is not tracked by qv — refusing to "
                      "clobber. If this database is safe to overwrite, remove it manually first");
  }

  auto password = base::generatePassword(24);
  if (!password) return base::wrap("generating password", std::move(password).error());
  if (auto r = postgres::CreateDatabase(inv.stop, *conn, name, *password); !r) {
    return base::fail(std::move(r).error());
  }

  state::Database rec{name, name, *password, base::Time::now()};
  locked->state.databases[name] = rec;
  if (auto r = manager.Write(locked->state); !r) {
    return base::wrap("updating state", std::move(r).error());
  }

  printDBCreate(
      inv, {rec.name, rec.user, rec.password, connectionString(rec.user, rec.password, rec.name),
            base::format_rfc3339(rec.created_at), false});
  return 0;
}

}  // namespace qv::cli
