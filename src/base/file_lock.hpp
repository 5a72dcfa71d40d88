#pragma once

#include "base/error.hpp"
#include "base/fd.hpp"

#include <stop_token>
#include <string>

namespace qv::base {

// An exclusive flock on an open file, held until release() or until the owner is dropped (the
// descriptor owner closes the file, which ends the lock). Moves hand the lock over.
class FileLock {
 public:
  // Opens (creating with mode 0600) and locks the file, waiting as long as it takes or until a
  // stop is requested. Errors: "opening lock file: open <path>: <reason>", "acquiring flock:
  // <reason>" (around the cancellation error on a stop).
  static Result<FileLock> acquire(const std::string& path, std::stop_token stop = {});

  FileLock() = default;  // holds nothing
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&& other) noexcept;
  ~FileLock() { release(); }

  bool held() const { return fd_.valid(); }
  // Unlocks and closes; later calls do nothing.
  void release();

 private:
  explicit FileLock(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

}  // namespace qv::base
