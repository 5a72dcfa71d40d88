/*
 * acquire opens the file and takes an exclusive flock. When a stop can be requested, it retries a
 * non-blocking flock every 50 ms instead of blocking. release unlocks and then closes the file.
 */
#include "base/file_lock.hpp"

#include "base/interrupt.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qv::base {

// This lock is released before taking over the other's descriptor, so the old file's lock is not
// left held.
FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::move(other.fd_);
  }
  return *this;
}

void FileLock::release() {
  if (!fd_.valid()) return;
  ::flock(fd_.get(), LOCK_UN);
  fd_.reset();
}

Result<FileLock> FileLock::acquire(const std::string& path, std::stop_token stop) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) return wrap("opening lock file", os_error("open", path, errno));
  // A blocking flock cannot be woken by a stop request: with one possible, try without blocking
  // and wait briefly between tries.
  const int how = stop.stop_possible() ? LOCK_EX | LOCK_NB : LOCK_EX;
  std::mutex m;
  std::condition_variable_any nap;
  while (::flock(fd.get(), how) != 0) {
    int e = errno;
    // A signal during flock just retries the lock.
    if (e == EINTR) continue;
    if (e == EWOULDBLOCK) {
      std::unique_lock hold(m);
      // wait_for returns false on timeout or on a stop request, because the predicate never holds.
      // The loop continues only when no stop was requested, so a stop ends the wait within the
      // nap.
      if (!nap.wait_for(hold, stop, std::chrono::milliseconds(50), [] { return false; }) &&
          !stop.stop_requested())
        continue;
      return wrap("acquiring flock", cancelled_error());
    }
    return wrap("acquiring flock", Error(errno_text(e)));
  }
  return FileLock(std::move(fd));
}

}  // namespace qv::base
