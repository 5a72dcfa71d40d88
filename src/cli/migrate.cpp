/*
 * Moves a legacy runtime directory to the current home for qv migrate, then rewrites what referred
 * to the old location and installs fresh runtime files. Every check runs before anything on disk
 * or in the stack changes: both homes resolve and differ, the legacy one exists, the new one does
 * not, and both are on one file system. The changing steps then run in a fixed order, and the
 * first failure returns its error. The output is the fixed list of operation lines, as text or as
 * a JSON document that also holds both paths.
 */
#include "legacy/migrate.hpp"

#include "base/files.hpp"
#include "cli/common.hpp"
#include "cli/handlers.hpp"
#include "compose/installer.hpp"
#include "paths/paths.hpp"

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

namespace qv::cli {
namespace {

// Printed only after every step succeeds; the text and JSON output list the same lines in this
// order.
const std::vector<std::string> kMigrateOperations = {
    "prepared the qv Postgres administrator",
    "stopped the legacy shared stack without removing data",
    "moved runtime state and regenerated Quorvane configuration",
    "rewrote generated project configuration for the qv network",
    "run 'qv install --force' to generate certificates, then run 'qv up'",
};

// migrateOutput: the --json document of qv migrate.
base::Json migrateOutput(const std::string& from, const std::string& to) {
  base::Json doc = base::Json::object();
  doc["from"] = from;
  doc["to"] = to;
  doc["operations"] = kMigrateOperations;
  return doc;
}

}  // namespace

// qv migrate: moves a version-1 runtime into the current home directory. Each step that fails
// ends the command; nothing done before it is undone.
Result<int> runMigrate(Invocation& inv) {
  auto legacyHome = paths::LegacyBase(inv.world.env);
  if (!legacyHome) return base::fail(std::move(legacyHome).error());
  auto home = paths::Base(inv.world.env);
  if (!home) return base::fail(std::move(home).error());
  // Equal strings would make the rename below move the directory onto itself.
  if (*legacyHome == *home) {
    return base::fail("QV_HOME points at the legacy runtime; unset it before migrating");
  }

  auto legacyThere = base::exists(*legacyHome);
  if (!legacyThere) return base::wrap("checking legacy runtime", std::move(legacyThere).error());
  if (!*legacyThere) return base::fail("no Kelvo runtime found at " + *legacyHome);
  auto homeThere = base::exists(*home);
  if (!homeThere) return base::wrap("checking Quorvane runtime", std::move(homeThere).error());
  // An existing target stops the command rather than mixing two runtimes' state.
  if (*homeThere) {
    return base::fail("quorvane runtime already exists at " + *home + " — refusing to merge state");
  }
  // Before anything changes: the move at the end is one rename.
  if (auto same = legacy::checkOneFileSystem(*legacyHome, *home); !same) {
    return base::fail(std::move(same).error());
  }

  if (auto r = legacy::prepareQuorvanePostgres(inv.stop, inv.world.env); !r)
    return base::fail(std::move(r).error());
  if (auto r = legacy::stopLegacyStack(inv.world.env, inv.stop, *legacyHome); !r) {
    return base::fail(std::move(r).error());
  }
  // rename needs the target's parent to exist; only the parent is created, because the target
  // itself must still be absent.
  if (auto r = base::make_dirs(base::dir_name(*home), 0755); !r) {
    return base::wrap("creating Quorvane config parent", std::move(r).error());
  }
  // errno is read straight away, before any later call can change it.
  if (::rename(legacyHome->c_str(), home->c_str()) != 0) {
    return base::wrap("moving runtime from " + *legacyHome + " to " + *home,
                      base::os_error("rename", *legacyHome + " " + *home, errno));
  }
  // Both steps run after the rename, so nothing is left at *legacyHome; it is passed to them only
  // as a path, next to the new home.
  if (auto r = legacy::migrateGeneratedProjectConfig(*legacyHome, *home); !r) {
    return base::fail(std::move(r).error());
  }
  if (auto r = legacy::migrateStatePaths(*legacyHome, *home); !r) {
    return base::fail(std::move(r).error());
  }
  auto installer = compose::NewDefaultInstaller(inv.world.env);
  if (!installer) {
    return base::wrap("installing Quorvane runtime files", std::move(installer).error());
  }
  auto installed = installer->Install(true, false);
  if (installed.error) {
    return base::wrap("installing Quorvane runtime files", std::move(*installed.error));
  }

  if (inv.json()) {
    printJSON(inv, migrateOutput(*legacyHome, *home));
  } else {
    for (const auto& line : kMigrateOperations) inv.term.out << line << "\n";
  }
  return 0;
}

}  // namespace qv::cli
