#include "state/lock.hpp"

#include "base/interrupt.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qv::state {

Release& Release::operator=(Release&& o) noexcept {
  if (this != &o) {
    (*this)();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void Release::operator()() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

base::Result<Release> acquireLock(const std::string& path, std::stop_token stop) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::wrap("opening lock file", base::os_error("open", path, errno));
  // A blocking flock cannot be woken by a stop request: with one possible, try without blocking
  // and wait briefly between tries.
  const int how = stop.stop_possible() ? LOCK_EX | LOCK_NB : LOCK_EX;
  std::mutex m;
  std::condition_variable_any nap;
  while (::flock(fd, how) != 0) {
    int e = errno;
    if (e == EINTR) continue;
    if (e == EWOULDBLOCK) {
      std::unique_lock hold(m);
      if (!nap.wait_for(hold, stop, std::chrono::milliseconds(50), [] { return false; }) &&
          !stop.stop_requested())
        continue;
      ::close(fd);
      return base::wrap("acquiring flock", base::cancelled_error());
    }
    ::close(fd);
    return base::wrap("acquiring flock", base::Error(base::errno_text(e)));
  }
  return Release(fd);
}

}  // namespace qv::state
