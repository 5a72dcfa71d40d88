#pragma once

#include "base/env.hpp"
#include "base/error.hpp"
#include "project/resolve.hpp"

#include <sys/types.h>

#include <string>
#include <vector>

// Moving a checkout's old generated files (.env.qv, compose.qv.yml) to the project's central
// directory, and the sync that makes a checkout use the central configuration. Files are copied
// byte for byte; a checkout-local file is only ever deleted when its central copy is identical.
namespace qv::project {

// The result of a migration; printed by `qv project migrate`.
struct projectMigrateOutput {
  std::string Project;
  std::string Path;  // project root of the checkout
  std::string ConfigDir;
  std::string EnvFile;      // central env file
  std::string ComposeFile;  // central compose.qv.yml
  bool DryRun = false;
  bool RemovedLocal = false;  // a checkout-local file was (or in a dry run would be) removed
  std::vector<std::string> Operations;
};

// The result of a sync; printed by `qv project sync`.
struct projectSyncOutput {
  std::string Project;
  std::string Path;
  std::string ConfigDir;
  std::string EnvFile;
  std::string ComposeFile;
  bool Migrated = false;  // checkout-local files were migrated by this sync
  std::vector<std::string> Operations;
};

// The options of one migration, handed to each file step.
struct migrateOptions {
  bool dryRun = false;
  bool force = false;
  bool removeLocal = false;
  bool skipRecord = false;  // leave the state's project record alone (the sync's migration)
};

// One checkout-local file and its central counterpart.
struct migratePair {
  std::string label;  // "env" or "compose.qv.yml"
  std::string source;
  std::string destination;
  mode_t mode;
};

// Copies `source` to `destination` unless an identical file is there already; a differing
// destination is replaced only with force. The destination ends with exactly `mode`. Returns the
// operation line (none when neither file exists). Errors: "%s already exists and differs from %s
// — use --force to replace it", "reading %s: <cause>", "creating %s: <cause>", "writing %s:
// <cause>", "setting permissions on %s: <cause>".
Result<std::vector<std::string>> migrateGeneratedFile(const std::string& label,
                                                      const std::string& source,
                                                      const std::string& destination, mode_t mode,
                                                      const migrateOptions& options);

// Whether a file was (or in a dry run would be) removed, and the operation lines.
struct removeResult {
  bool removed = false;
  std::vector<std::string> lines;
};

// Deletes `source` when it exists and its bytes equal those of `destination`. Errors: "reading
// %s: <cause>", "reading %s before removing %s: <cause>", "refusing to remove %s because it differs
// from %s", "removing %s: <cause>".
Result<removeResult> removeMigratedLocalFile(const std::string& source,
                                             const std::string& destination, bool dryRun);
// removeMigratedLocalFile for each pair in turn; the first failure ends it.
Result<removeResult> removeMigratedLocalFiles(const std::vector<migratePair>& pairs, bool dryRun);

// The env pair, then the compose.qv.yml pair, of a project root and its central files.
std::vector<migratePair> migratePairs(const std::string& root, const std::string& envFile,
                                      const std::string& composeFile);

// Moves the checkout's generated files to the central directory (created 0755), records the
// checkout as the project's active path unless skipped, and removes the local copies when asked.
// Errors: "resolving project config dir: <cause>", "resolving project env path: <cause>",
// "resolving project compose path: <cause>", "no .env.qv in %s and no central env file at %s —
// nothing to migrate", "creating project config dir: <cause>", and those of the file steps and of
// recordProjectActivePath. What was done before a failure stays done.
Result<projectMigrateOutput> migrateProject(const base::Getenv& env,
                                            const projectIdentity& identity, bool dryRun,
                                            bool force, bool removeLocal, bool skipRecord);

// Makes the checkout resolve to the central configuration: migrates checkout-local files
// (without removal or state record) when the configuration still uses them. Never touches the
// state or containers. Errors: the central path errors as migrateProject, and those of
// resolveProjectConfigForIdentity and migrateProject unchanged.
Result<projectSyncOutput> syncProject(const base::Getenv& env, const projectIdentity& identity);

}  // namespace qv::project
