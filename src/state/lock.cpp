/*
 * Wraps a lock from FileLock::acquire in a Release; lock errors are passed on as they are.
 */
#include "state/lock.hpp"

namespace qv::state {

base::Result<Release> acquireLock(const std::string& path, std::stop_token stop) {
  auto lock = base::FileLock::acquire(path, std::move(stop));
  if (!lock) return base::fail(std::move(lock).error());
  return Release(std::move(*lock));
}

}  // namespace qv::state
