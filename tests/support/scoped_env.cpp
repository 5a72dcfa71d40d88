/*
 * ScopedEnv saves a variable's value (or its absence) before the first change and puts those
 * values back on restore.
 */
#include "tests/support/scoped_env.hpp"

#include <cstdlib>

namespace qv::testing {
namespace {

void put(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace

void ScopedEnv::set(const std::string& name, const std::optional<std::string>& value) {
  // Only the first set saves, so several sets still restore the value from before them all.
  if (!saved_.count(name)) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  put(name, value);
}

void ScopedEnv::restore() {
  for (const auto& [name, value] : saved_) put(name, value);
  // Cleared so a second restore changes nothing.
  saved_.clear();
}

}  // namespace qv::testing
