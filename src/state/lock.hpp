#pragma once

#include "base/error.hpp"
#include "base/file_lock.hpp"

#include <stop_token>
#include <string>

namespace qv::state {

// The state's "release function": holds the exclusive lock on state.json.lock. Calling it (or
// destroying it) unlocks and closes; the second call does nothing.
class Release {
 public:
  Release() = default;  // holds no lock
  explicit Release(base::FileLock lock) : lock_(std::move(lock)) {}

  void operator()() { lock_.release(); }
  bool held() const { return lock_.held(); }

 private:
  base::FileLock lock_;
};

// Opens (creating with mode 0600) and locks the file, waiting as long as it takes or until a stop
// is requested. Errors: "opening lock file: <cause>", "acquiring flock: <cause>" (around the
// cancellation error on a stop).
base::Result<Release> acquireLock(const std::string& path, std::stop_token stop = {});

}  // namespace qv::state
