#pragma once

#include "dockercompose/engine.hpp"
#include "dockercompose/project.hpp"

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// A loaded project model kept on disk, so that a command that loads an unchanged project does not
// start the engine twice (once for `config`, once for its own work). An entry is used only when
// its key matches: the engine that would run, the project's name, directory and files in order,
// the content of every Compose file and env file, and the value of every variable those files
// may interpolate. Anything that cannot be keyed soundly (a file that cannot be read as a regular
// file, a Compose file that includes or extends another file) is simply not cached.
namespace qv::dockercompose {

// The name of the cache file in a project's central directory (or the home directory, for the
// shared stack).
inline constexpr std::string_view kModelCacheFile = "compose-model.json";

// Every name that the text may interpolate: $NAME and ${NAME...}, nested ones included. Escaped
// "$$NAME" counts too; more names only make the key stricter.
std::set<std::string> interpolatedNames(std::string_view text);

// What decides which engine `docker compose` (or `docker-compose`) starts and its version: the
// executables found on PATH, the Compose plugin in each directory the Docker CLI searches, the
// CLI's configuration file, each with its file identity (device, inode, size, times).
std::string engineFingerprint(const std::vector<std::string>& environment);

// The key of a project's model: nullopt when the project cannot be cached. `engineEnv` is the
// environment the engine's `config` would run with.
std::optional<std::string> modelCacheKey(const Project& project,
                                         const std::vector<std::string>& engineEnv,
                                         const std::string& fingerprint);

// What an entry gives back.
struct CachedModel {
  std::vector<std::string> engineCommand;
  ComposeVersion engineVersion;
  std::string name;
  std::map<std::string, ServiceConfig> services;
};

// The entry at `path` when its key is `key`; nullopt for a missing, unreadable, foreign or stale
// file.
std::optional<CachedModel> readModelCache(const std::string& path, const std::string& key);

// Replaces the entry at `path` atomically (a private temporary file renamed into place, mode
// 0600). Nothing is written when the directory does not exist.
base::Result<> writeModelCache(const std::string& path, const std::string& key,
                               const CachedModel& model);

}  // namespace qv::dockercompose
