#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

// Settings read from the environment through a getter that the caller hands in: the process
// environment in production, a fixed map in tests.
namespace qv::base {

// Reads one environment variable; nullopt when unset.
using Getenv = std::function<std::optional<std::string>(const std::string&)>;

// The environment of this process.
Getenv processEnvironment();
// Exactly the given variables.
Getenv mapEnvironment(std::map<std::string, std::string> vars);

// The variable's value; `fallback` when it is unset or empty.
std::string envOr(const Getenv& env, const std::string& name, const std::string& fallback);

}  // namespace qv::base
