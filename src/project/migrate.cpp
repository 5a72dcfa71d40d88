/*
 * Copies a checkout's env and compose.qv.yml files into the project's central directory, can
 * delete the checkout copies afterwards, and drives the sync that reuses that migration.
 * migrateProject resolves the central paths, builds the two pairs with migratePairs and runs
 * migrateGeneratedFile on each in order. It then records the active path and removes local files
 * when asked, and each step appends its lines to Operations. A failing step returns at once and
 * leaves earlier writes in place. syncProject calls migrateProject only while the resolved
 * configuration is still legacy, with no force, no removal and no record.
 */
#include "project/migrate.hpp"

#include "base/files.hpp"
#include "base/quote.hpp"
#include "paths/paths.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace qv::project {
namespace {

// The central directory and files of a project, with the messages both migrate and sync use.
struct centralPaths {
  // dir is the project's config directory; env and compose are the central file paths inside the
  // layout that paths::Project, ProjectEnv and ProjectCompose define.
  std::string dir, env, compose;
};

// Resolves the three paths in a fixed order and stops at the first failure, naming which path
// failed, so migrate and sync report the same messages.
Result<centralPaths> resolveCentralPaths(const base::Getenv& env, const std::string& name) {
  auto dir = paths::Project(env, name);
  if (!dir) return base::wrap("resolving project config dir", std::move(dir).error());
  auto envFile = paths::ProjectEnv(env, name);
  if (!envFile) return base::wrap("resolving project env path", std::move(envFile).error());
  auto compose = paths::ProjectCompose(env, name);
  if (!compose) return base::wrap("resolving project compose path", std::move(compose).error());
  return centralPaths{*dir, *envFile, *compose};
}

// Sources are checkout files, which may be links or devices: both sides are read as small
// regular files only.
Result<std::string> readFor(const std::string& path) {
  auto bytes = base::read_regular_file(path);
  // The cause is wrapped with the path here, so callers can pass it on unchanged through
  // base::fail.
  if (!bytes) return base::wrap("reading " + path, std::move(bytes).error());
  return bytes;
}

Result<> setMode(const std::string& path, mode_t mode) {
  // errno is read in the same expression as the failing chmod, before another call can overwrite
  // it.
  if (::chmod(path.c_str(), mode) != 0) {
    return base::wrap("setting permissions on " + path, base::os_error("chmod", path, errno));
  }
  return {};
}

// Replaces the file whole, then sets the mode explicitly so that the file ends with exactly that
// mode whatever it had before and whatever the umask.
Result<> writeWithMode(const std::string& path, const std::string& bytes, mode_t mode) {
  if (auto w = base::write_file_atomic(path, bytes, {.mode = mode, .keep_mode = false}); !w) {
    return base::wrap("writing " + path, std::move(w).error());
  }
  // Runs even though the write was given the mode, so the result does not depend on how
  // write_file_atomic applies it.
  return setMode(path, mode);
}

}  // namespace

std::vector<migratePair> migratePairs(const std::string& root, const std::string& envFile,
                                      const std::string& composeFile) {
  // The order matters: migrateProject takes pairs[0] as the env pair, and pairs are migrated and
  // removed in this order, so an env conflict stops a run before the compose pair is touched.
  return {{"env", base::join_path(root, ".env.qv"), envFile, 0600},
          {"compose.qv.yml", base::join_path(root, "compose.qv.yml"), composeFile, 0644}};
}

Result<std::vector<std::string>> migrateGeneratedFile(const std::string& label,
                                                      const std::string& source,
                                                      const std::string& destination, mode_t mode,
                                                      const migrateOptions& options) {
  // A checkout file that is a link or a device is refused here, in a dry run too.
  auto sourceThere = base::regular_file_exists(source);
  // A failed check, not a false result, is what ends the step here, before any dry-run decision;
  // absence is handled below.
  if (!sourceThere) return base::wrap("reading " + source, std::move(sourceThere).error());
  const bool haveSource = *sourceThere;
  const bool haveDestination = fileExists(destination);
  // Without a source nothing is written: a central file alone is reported as kept, and with
  // neither file the list is empty, which adds no operation line.
  if (!haveSource) {
    if (!haveDestination) return std::vector<std::string>{};
    return std::vector<std::string>{"kept existing " + label + " at " + destination};
  }

  if (!haveDestination) {
    // A dry run reports the copy without reading the source or creating directories.
    if (options.dryRun)
      return std::vector<std::string>{"would copy " + source + " to " + destination};
    auto bytes = readFor(source);
    if (!bytes) return base::fail(std::move(bytes).error());
    const std::string dir = base::dir_name(destination);
    // Parent directories are made here as well, so the step works for any destination path and not
    // only inside a config dir that migrateProject created.
    if (auto made = base::make_dirs(dir, 0755); !made) {
      return base::wrap("creating " + dir, std::move(made).error());
    }
    if (auto w = writeWithMode(destination, *bytes, mode); !w)
      return base::fail(std::move(w).error());
    return std::vector<std::string>{"copied " + source + " to " + destination};
  }

  // Both files exist, so they are compared byte for byte; a changed line ending or trailing
  // newline counts as a difference.
  auto sourceBytes = readFor(source);
  if (!sourceBytes) return base::fail(std::move(sourceBytes).error());
  auto destinationBytes = readFor(destination);
  if (!destinationBytes) return base::fail(std::move(destinationBytes).error());

  if (*sourceBytes == *destinationBytes) {
    // Identical files are not rewritten, but outside a dry run their mode is still set, for
    // example tightening 0664 to 0600.
    if (!options.dryRun) {
      if (auto m = setMode(destination, mode); !m) return base::fail(std::move(m).error());
    }
    return std::vector<std::string>{label + " already up to date at " + destination};
  }
  // The conflict check comes before the dry-run check, so a dry run without force fails exactly as
  // a real run would.
  if (!options.force) {
    return base::fail(destination + " already exists and differs from " + source +
                      " — use --force to replace it");
  }
  if (options.dryRun)
    return std::vector<std::string>{"would replace " + destination + " from " + source};
  if (auto w = writeWithMode(destination, *sourceBytes, mode); !w) {
    return base::fail(std::move(w).error());
  }
  return std::vector<std::string>{"replaced " + destination + " from " + source};
}

Result<removeResult> removeMigratedLocalFile(const std::string& source,
                                             const std::string& destination, bool dryRun) {
  // A missing source means nothing to remove: removed stays false and no line is added.
  if (!fileExists(source)) return removeResult{};
  // The dry run answers before any comparison, so it reports the removal even when the central
  // copy differs or is missing.
  if (dryRun) return removeResult{true, {"would remove " + source}};

  auto sourceBytes = readFor(source);
  if (!sourceBytes) return base::fail(std::move(sourceBytes).error());
  auto destinationBytes = base::read_regular_file(destination);
  if (!destinationBytes) {
    return base::wrap("reading " + destination + " before removing " + source,
                      std::move(destinationBytes).error());
  }
  // Only byte-identical files are deleted; for example a local "A=1\n" against a central "A=1" is
  // refused.
  if (*sourceBytes != *destinationBytes) {
    return base::fail("refusing to remove " + source + " because it differs from " + destination);
  }
  if (auto r = base::remove_file(source); !r) {
    return base::wrap("removing " + source, std::move(r).error());
  }
  return removeResult{true, {"removed " + source}};
}

Result<removeResult> removeMigratedLocalFiles(const std::vector<migratePair>& pairs, bool dryRun) {
  removeResult all;
  for (const auto& pair : pairs) {
    auto one = removeMigratedLocalFile(pair.source, pair.destination, dryRun);
    // The first failure discards the collected lines, while files that earlier pairs removed stay
    // removed.
    if (!one) return base::fail(std::move(one).error());
    // removed is true when any pair removed, or in a dry run would remove, its file; lines keep
    // pair order.
    all.removed = all.removed || one->removed;
    all.lines.insert(all.lines.end(), one->lines.begin(), one->lines.end());
  }
  return all;
}

Result<projectMigrateOutput> migrateProject(const base::Getenv& env,
                                            const projectIdentity& identity, bool dryRun,
                                            bool force, bool removeLocal, bool skipRecord) {
  auto central = resolveCentralPaths(env, identity.Name);
  if (!central) return base::fail(std::move(central).error());
  const auto pairs = migratePairs(identity.Path, central->env, central->compose);
  // pairs[0] is the env pair, so localEnv is the checkout's .env.qv.
  const std::string& localEnv = pairs[0].source;
  // An env file is needed on at least one side; a compose file missing on both sides does not stop
  // the migration.
  if (!fileExists(localEnv) && !fileExists(central->env)) {
    return base::fail("no .env.qv in " + identity.Path + " and no central env file at " +
                      central->env + " — nothing to migrate");
  }

  projectMigrateOutput out;
  out.Project = identity.Name;
  out.Path = identity.Path;
  out.ConfigDir = central->dir;
  out.EnvFile = central->env;
  out.ComposeFile = central->compose;
  out.DryRun = dryRun;

  // In a dry run the central directory is not created.
  if (!dryRun) {
    if (auto made = base::make_dirs(central->dir, 0755); !made) {
      return base::wrap("creating project config dir", std::move(made).error());
    }
  }
  // migrateGeneratedFile reads only dryRun and force from these options.
  const migrateOptions options{dryRun, force, removeLocal, skipRecord};
  for (const auto& pair : pairs) {
    auto lines =
        migrateGeneratedFile(pair.label, pair.source, pair.destination, pair.mode, options);
    if (!lines) return base::fail(std::move(lines).error());
    out.Operations.insert(out.Operations.end(), lines->begin(), lines->end());
  }
  // The record is written only after both file steps succeed, so a file conflict leaves the state
  // untouched.
  if (!skipRecord) {
    auto line = recordProjectActivePath(env, identity, central->dir, dryRun);
    if (!line) return base::fail(std::move(line).error());
    out.Operations.push_back(*line);
  }
  // Removal runs last, once the central copies are in place, because each local file is compared
  // against its copy.
  if (removeLocal) {
    auto removed = removeMigratedLocalFiles(pairs, dryRun);
    if (!removed) return base::fail(std::move(removed).error());
    out.RemovedLocal = removed->removed;
    out.Operations.insert(out.Operations.end(), removed->lines.begin(), removed->lines.end());
  }
  return out;
}

Result<projectSyncOutput> syncProject(const base::Getenv& env, const projectIdentity& identity) {
  auto central = resolveCentralPaths(env, identity.Name);
  if (!central) return base::fail(std::move(central).error());
  projectSyncOutput out;
  out.Project = identity.Name;
  out.Path = identity.Path;
  out.ConfigDir = central->dir;
  out.EnvFile = central->env;
  out.ComposeFile = central->compose;

  // The configuration is resolved before anything is written, and its errors, such as a missing
  // Compose file, are returned unchanged.
  auto config = resolveProjectConfigForIdentity(env, identity);
  if (!config) return base::fail(std::move(config).error());
  // Not legacy means the checkout already resolves to the central files, so the sync writes
  // nothing.
  if (!config->LegacyConfig) {
    out.Operations.push_back("project " + base::quote(identity.Name) + " is synced");
    return out;
  }
  // With force off, a differing central file fails the sync instead of being replaced; local files
  // stay and no state record is written.
  auto migrated = migrateProject(env, identity, false, false, false, true);
  if (!migrated) return base::fail(std::move(migrated).error());
  out.Migrated = true;
  // The migration's lines replace the sync's list, which is still empty at this point.
  out.Operations = std::move(migrated->Operations);
  return out;
}

}  // namespace qv::project
