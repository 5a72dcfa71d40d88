#include "project/home.hpp"

#include "base/files.hpp"
#include "paths/paths.hpp"
#include "project/resolve.hpp"

namespace qv::project {

Result<state::Manager> homeStateManager() {
  auto path = paths::State();
  if (!path) return base::wrap("resolving state path", std::move(path).error());
  auto lock = paths::StateLock();
  if (!lock) return base::wrap("resolving state lock path", std::move(lock).error());
  return state::Manager{*path, *lock};
}

Result<config::Config> homeConfig() {
  auto path = paths::Config();
  if (!path) return base::wrap("resolving config path", std::move(path).error());
  return config::Load(*path);
}

Result<> checkInstalled() {
  auto path = paths::Compose();
  if (!path) return base::fail(std::move(path).error());
  auto found = base::exists(*path);
  // Only a file that surely does not exist fails the check.
  if (found && !*found) return base::fail("qv not installed — run 'qv install' first");
  return {};
}

Result<> checkStackRunning(std::stop_token stop) {
  if (auto installed = checkInstalled(); !installed) return installed;
  return checkStackServing(std::move(stop));
}

}  // namespace qv::project
