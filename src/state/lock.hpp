#pragma once

#include "base/error.hpp"

#include <stop_token>
#include <string>

namespace qv::state {

// Holds an exclusive flock on an open file. Calling it (or destroying it) unlocks and closes;
// the second call does nothing. This is the state's "release function".
class Release {
 public:
  Release() = default;
  explicit Release(int fd) : fd_(fd) {}
  Release(Release&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Release& operator=(Release&& o) noexcept;
  Release(const Release&) = delete;
  Release& operator=(const Release&) = delete;
  ~Release() { (*this)(); }

  void operator()();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Opens (creating with mode 0600) and locks the file, waiting as long as it takes or until a stop
// is requested. Errors: "opening lock file: <cause>", "acquiring flock: <cause>" (around the
// cancellation error on a stop).
base::Result<Release> acquireLock(const std::string& path, std::stop_token stop = {});

}  // namespace qv::state
