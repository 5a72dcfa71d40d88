#pragma once

#include "base/env.hpp"
#include "base/error.hpp"

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// The shared stack's passwords. A new home gets generated ones, kept in its secrets file
// (secrets.env, mode 0600); every reader of these settings (the stack's Compose runs, the
// administrator connection, the object-store clients, the legacy migration) takes a value the
// user sets in the environment first, then the file's, then the stack file's old default. A home
// from before generated passwords has no file and so keeps working with the defaults.
namespace qv::config {

using base::Result;

// The settings that the secrets file may hold, in the order it lists them.
inline constexpr std::array<std::string_view, 4> kSecretSettings = {
    "QV_POSTGRES_PASSWORD", "MINIO_ROOT_USER", "MINIO_ROOT_PASSWORD", "QV_VALKEY_PASSWORD"};

// A setting's value by name.
using Secrets = std::map<std::string, std::string, std::less<>>;

// Reads a secrets file: "NAME=value" lines of the settings above, blank lines and "#" comments.
// A missing file gives no values. Fails on a link or anything but a regular file, a file other
// users may read or write, one larger than 64 KiB, and a line that is not a known setting.
Result<Secrets> ReadSecrets(const std::string& path);
// The text of a secrets file for the values.
std::string EncodeSecrets(const Secrets& secrets);
// Creates the secrets file with mode 0600 in one step (a reader finds it whole or not at all);
// fails when anything is at the path already.
Result<> WriteSecrets(const std::string& path, const Secrets& secrets);
// Values for a new home: each setting that `env` gives (non-empty) keeps the user's value, the
// others are generated (letters and digits: 32 characters for passwords, 20 for the MinIO root
// user). Fails when the randomness source does, or on a Valkey password it cannot use.
Result<Secrets> GenerateSecrets(const base::Getenv& env);

// One stack setting as every reader of it sees it: the environment's non-empty value, else the
// secrets file of the home that `env` names (QV_HOME, XDG_CONFIG_HOME, HOME), else `fallback`.
// A home that cannot be resolved has no file. Errors: the file's, as "reading <path>: ...".
Result<std::string> stackSetting(const base::Getenv& env, std::string_view name,
                                 const std::string& fallback);
// What a Compose run of the stack gets besides the process environment: "NAME=value" for each
// value of the home's secrets file whose setting the environment does not give. Fails like
// stackSetting, and on a Valkey password (from either place) that the stack cannot use.
Result<std::vector<std::string>> stackSecretsEnvironment(const base::Getenv& env);

// The Valkey password is written into the server's configuration and into project URLs, so it is
// kept to letters, digits and "-._~". Error: "QV_VALKEY_PASSWORD may hold only ...".
Result<> checkValkeyPassword(std::string_view password);
// The URL that project containers reach the cache by: redis://cache:6379 without a password,
// redis://:<password>@cache:6379 with one.
std::string cacheURL(std::string_view password);

}  // namespace qv::config
