/*
 * Builds Getenv getters in two ways: one reads the live process environment on every call, and the
 * other answers only from a map that it owns. envOr treats an empty value the same as an unset
 * one.
 */
#include "base/env.hpp"

#include <cstdlib>

namespace qv::base {

Getenv processEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

Getenv mapEnvironment(std::map<std::string, std::string> vars) {
  // The map is moved into the lambda, so the getter keeps its own copy.
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

std::string envOr(const Getenv& env, const std::string& name, const std::string& fallback) {
  auto v = env(name);
  return v && !v->empty() ? *v : fallback;
}

}  // namespace qv::base
