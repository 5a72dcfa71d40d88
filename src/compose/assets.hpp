#pragma once

#include "base/error.hpp"
#include "config/config.hpp"

#include <string>
#include <string_view>
#include <vector>

// The stack definition carried inside the program (compose.yml and the proxy's configuration),
// written for the root domain "test" and rendered for the configured one at install time.
namespace qv::compose {

using base::Result;

// One entry of the embedded tree: a directory or a file, its path with forward slashes.
struct AssetEntry {
  std::string path;
  bool dir = false;
};

// The embedded tree walked from its root in lexical order, each directory before its contents:
// compose.yml, traefik, traefik/dynamic, traefik/dynamic/tls.yml, traefik/traefik.yml.
std::vector<AssetEntry> walkAssets();

// The embedded bytes of a file; a path that is not embedded is Errc::not_found.
Result<std::string> readAsset(std::string_view path);

// The file's bytes rendered for the configuration's root domain: host names in compose.yml,
// certificate file names in traefik/dynamic/tls.yml, anything else unchanged.
std::string renderAsset(std::string_view path, std::string_view content, const config::Config& cfg);

// The content of the compose.local.yml stub that install writes once.
inline constexpr std::string_view kComposeLocalStub =
    "# Compose local override file.\n"
    "# Add machine-specific Docker Compose overrides here; this file is never overwritten by "
    "qv.\n";

}  // namespace qv::compose
