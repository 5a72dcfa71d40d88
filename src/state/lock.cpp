#include "state/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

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

base::Result<Release> acquireLock(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::wrap("opening lock file", base::os_error("open", path, errno));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int e = errno;
    ::close(fd);
    return base::wrap("acquiring flock", base::Error(base::errno_text(e)));
  }
  return Release(fd);
}

}  // namespace qv::state
