/*
 * Resolves the home's state, lock, config and compose paths and builds the state manager, loads
 * the config and runs the install and stack checks from them. Each path-resolution failure is
 * wrapped with the name of the path being resolved.
 */
#include "project/home.hpp"

#include "base/files.hpp"
#include "paths/paths.hpp"
#include "project/resolve.hpp"

namespace qv::project {

Result<state::Manager> homeStateManager(const base::Getenv& env) {
  auto path = paths::State(env);
  if (!path) return base::wrap("resolving state path", std::move(path).error());
  auto lock = paths::StateLock(env);
  if (!lock) return base::wrap("resolving state lock path", std::move(lock).error());
  return state::Manager{*path, *lock};
}

Result<config::Config> homeConfig(const base::Getenv& env) {
  auto path = paths::Config(env);
  if (!path) return base::wrap("resolving config path", std::move(path).error());
  return config::Load(*path);
}

Result<> checkInstalled(const base::Getenv& env) {
  auto path = paths::Compose(env);
  if (!path) return base::fail(std::move(path).error());
  auto found = base::exists(*path);
  // Only a file that surely does not exist fails the check.
  if (found && !*found) return base::fail("qv not installed — run 'qv install' first");
  return {};
}

Result<> checkStackRunning(const base::Getenv& env, std::stop_token stop) {
  // A failed install check is returned unchanged, and then the stack is not probed.
  if (auto installed = checkInstalled(env); !installed) return installed;
  return checkStackServing(env, std::move(stop));
}

}  // namespace qv::project
