#pragma once

#include "base/env.hpp"
#include "base/error.hpp"
#include "dockercompose/status.hpp"
#include "project/declaration.hpp"
#include "state/state.hpp"

#include <array>
#include <iosfwd>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

// Which project a directory belongs to, which Compose files and env file make up its stack,
// whether it lies in a fork, and the project records of the state file. Every project, fork,
// sql and snapshot command starts here.
//
// `pathFlag` is the value of the command's --path flag; empty means the working directory.
// Paths are made absolute and cleaned; symbolic links are not resolved.
namespace qv::project {

using base::Result;

struct projectIdentity {
  std::string Name;  // `project` of qv.yml
  std::string Path;  // absolute directory that holds qv.yml: the project root
  bool Postgres = false;
};

struct projectConfig {
  std::string Name;
  std::string Path;
  std::vector<std::string> ComposeFiles;  // absolute, in load order
  std::string EnvFile;
  bool LegacyConfig = false;  // a checkout-local generated file stands in for a central one
};

// Walks up from the start directory to the first qv.yml and reads it; the search stops at the
// first qv.yml found. Errors: "getting current directory: <cause>", "resolving project path:
// <cause>", "reading qv.yml: <cause>", "parsing qv.yml: <cause>", "no qv.yml in %s — is this a qv
// project?" (a qv.yml without `project`), "no qv.yml in %s or its parents — is this a qv project?".
Result<projectIdentity> resolveProjectIdentity(const std::string& pathFlag);

// The names Compose looks for in a directory when it is given no -f, each list in Compose's
// order of preference (as Compose 2.26 and 2.40 pick them: any override goes with any base).
inline constexpr std::array<const char*, 4> kComposeFileNames = {
    "compose.yaml", "compose.yml", "docker-compose.yml", "docker-compose.yaml"};
inline constexpr std::array<const char*, 4> kComposeOverrideNames = {
    "compose.override.yml", "compose.override.yaml", "docker-compose.override.yml",
    "docker-compose.override.yaml"};

// The Compose files a checkout brings, found as `docker compose` finds them: the first base
// name present, then the first override name present. Every file a checkout brings must be a
// regular file of at most 1 MiB, not a link. Errors: "no Compose file in %s (looked for
// compose.yaml, compose.yml, docker-compose.yml, docker-compose.yaml)" (Errc::not_found) and the
// refusals of base::regular_file_exists.
Result<std::vector<std::string>> checkoutComposeFiles(const std::string& root);
// A checkout's whole Compose stack in load order: checkoutComposeFiles, then `generated` (the
// project's or a fork's compose.qv.yml; skipped when empty), then compose.dev.yml and
// compose.local.yml when present. Errors as checkoutComposeFiles.
Result<std::vector<std::string>> projectComposeFiles(const std::string& root,
                                                     const std::string& generated);

// The services of the checkout's own Compose files (checkoutComposeFiles), as init reads them:
// every service of the base file or the override, with the base file's ports before the
// override's. Errors: those of checkoutComposeFiles, "reading %s: <cause>", "parsing %s: <cause>"
// (the file's name), and "%s has no services" (the base file's name) when neither has one.
Result<initCompose> readCheckoutCompose(const std::string& root);

// projectComposeFiles with the generated compose.qv.yml (central, else checkout-local); the
// central env file, else the checkout's .env.qv. Errors: those of checkoutComposeFiles,
// "resolving project compose path: <cause>", "resolving project env path: <cause>", and "no qv env
// file for project <quoted> — expected ... or ...".
Result<projectConfig> resolveProjectConfigForIdentity(const base::Getenv& env,
                                                      const projectIdentity& identity);
// resolveProjectIdentity then resolveProjectConfigForIdentity; errors unchanged.
Result<projectConfig> resolveProjectConfig(const base::Getenv& env, const std::string& pathFlag);

// The old-layout warning on `err`, unless the configuration is central or `json` is set.
void warnLegacyProjectConfig(const projectConfig& config, bool json, std::ostream& err);

// The forks of the identity's project whose worktree holds the project root or the start
// directory (`startDir`, may be empty). A fork of another project never counts: a checkout nested
// in another project's fork worktree is not that fork.
struct HoldingFork {
  std::string id;  // its key in the state's fork table
  const state::Fork* fork;
};
std::vector<HoldingFork> forksHolding(const state::State& state, const projectIdentity& identity,
                                      const std::string& startDir);

// The env file the project commands use and the fork the directory lies in.
struct ProjectEnv {
  std::string envFile;
  std::string forkID;  // empty outside a fork
};
// The env file of the fork whose path contains the project root (or the start directory), else
// the project's central env file. Reads state.json under its lock and releases it before
// returning; state errors are returned unchanged. When several fork paths contain the
// directory, the deepest one wins.
Result<ProjectEnv> currentProjectEnv(const base::Getenv& env, const projectIdentity& identity,
                                     const std::string& pathFlag);

// The absolute --path, or the working directory; empty when neither can be had.
std::string projectPathOrWorkingDir(const std::string& pathFlag);

// True when `target` is `base` or lies below it, compared as cleaned paths (no file access).
bool pathContains(std::string_view base, std::string_view target);

// Reads NAME=VALUE lines: split at the first "=", nothing trimmed or unquoted, lines without "="
// skipped, the last of a repeated name wins, CR before LF dropped. Errors: "reading Quorvane env
// file: <cause>" when it cannot be opened; a read error or a line longer than 64 KiB unchanged.
Result<std::map<std::string, std::string>> readEnvFile(const std::string& path);

// A stat of the path succeeds.
bool fileExists(const std::string& path);

// The state's record of the project, or nullopt. Errors: "resolving state path: <cause>",
// "resolving state lock path: <cause>", "reading state: <cause>".
Result<std::optional<state::Project>> readProjectRecord(const base::Getenv& env,
                                                        const std::string& name);

// Records the identity's root as the project's active path (with the config directory and the
// time) and returns "recorded project <quoted> active path as %s". A dry run reads and writes
// nothing and returns "would record project <quoted> active path as %s". Errors as
// readProjectRecord, and "updating state: <cause>".
Result<std::string> recordProjectActivePath(const base::Getenv& env,
                                            const projectIdentity& identity,
                                            const std::string& configDir, bool dryRun);

// True when the statuses have a service "lb" that is not "down".
bool loadBalancerUp(const std::vector<dockercompose::ServiceStatus>& services);
// The shared stack's part of checkQuorvaneStackRunning, after the installation check: reads the
// stack's service list and asks the Engine API for their status. Errors: "checking qv stack:
// <cause>", "the qv stack is not running — run 'qv up' first".
Result<> checkStackServing(const base::Getenv& env, std::stop_token stop);

}  // namespace qv::project
