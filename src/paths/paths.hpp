#pragma once

#include "base/env.hpp"
#include "base/error.hpp"

#include <string>
#include <string_view>

// Every file location of the home directory, from the variables that the caller's `env` reads.
// Nothing here creates or touches a file.
namespace qv::paths {

using base::Result;

// QV_HOME, else $XDG_CONFIG_HOME/qv, else $HOME/.config/qv.
Result<std::string> Base(const base::Getenv& env);
// $XDG_CONFIG_HOME/kelvo, else $HOME/.config/kelvo (QV_HOME is not consulted).
Result<std::string> LegacyBase(const base::Getenv& env);

Result<std::string> subdir(const base::Getenv& env, std::string_view name);
Result<std::string> file(const base::Getenv& env, std::string_view name);

Result<std::string> Certs(const base::Getenv& env);
Result<std::string> Data(const base::Getenv& env);
Result<std::string> Projects(const base::Getenv& env);
Result<std::string> Compose(const base::Getenv& env);
Result<std::string> ComposeLocal(const base::Getenv& env);
Result<std::string> Config(const base::Getenv& env);
Result<std::string> State(const base::Getenv& env);
Result<std::string> StateLock(const base::Getenv& env);
// The stack's generated passwords (secrets.env, mode 0600).
Result<std::string> Secrets(const base::Getenv& env);

// The rule every path built from a name enforces: not empty, not "." or "..", no "/", "\\" or
// control character. Fails with "project name cannot be empty" or "invalid project name <quoted>".
Result<> validateProjectName(std::string_view name);

// The longest project name: a PostgreSQL identifier, a DNS label and a bucket name all fit.
inline constexpr size_t kMaxProjectName = 63;
// The shortest name of a project that has a bucket (an S3 bucket name has 3 or more).
inline constexpr size_t kMinBucketProjectName = 3;

// The rule for a project name wherever one enters qv (--name, the checkout's directory, the
// init interview, qv.yml): 1 to 63 lower-case ASCII letters, digits and '-', starting and ending
// with a letter or digit; at least 3 when `bucket`; not "qv" (the shared stack's own Compose
// project); not shaped like a fork id (ending in '-' and six hexadecimal digits), so a project
// and a fork never share a config directory or a Compose project. Fails with
// "invalid project name <quoted>: <why>".
Result<> checkProjectName(std::string_view name, bool bucket = false);

// A name that passes checkProjectName made from a directory name (`MyShop` -> `myshop`,
// `my.site` -> `my-site`), or empty when none can be made.
std::string suggestProjectName(std::string_view directory, bool bucket = false);
Result<std::string> Project(const base::Getenv& env, std::string_view name);
Result<std::string> ProjectEnv(const base::Getenv& env, std::string_view name);
Result<std::string> ProjectCompose(const base::Getenv& env, std::string_view name);

}  // namespace qv::paths
