#pragma once

#include "base/error.hpp"

#include <string>
#include <string_view>

// Every file location of the home directory. Nothing here creates or touches a file; the
// environment is read again on each call.
namespace qv::paths {

using base::Result;

// QV_HOME, else $XDG_CONFIG_HOME/qv, else $HOME/.config/qv.
Result<std::string> Base();
// $XDG_CONFIG_HOME/kelvo, else $HOME/.config/kelvo (QV_HOME is not consulted).
Result<std::string> LegacyBase();

Result<std::string> subdir(std::string_view name);
Result<std::string> file(std::string_view name);

Result<std::string> Certs();
Result<std::string> Data();
Result<std::string> Projects();
Result<std::string> Compose();
Result<std::string> ComposeLocal();
Result<std::string> Config();
Result<std::string> State();
Result<std::string> StateLock();

// Fails with "project name cannot be empty" or "invalid project name %q".
Result<> validateProjectName(std::string_view name);
Result<std::string> Project(std::string_view name);
Result<std::string> ProjectEnv(std::string_view name);
Result<std::string> ProjectCompose(std::string_view name);

}  // namespace qv::paths
