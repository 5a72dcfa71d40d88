/*
 * Fd::reset closes the held descriptor unless it equals the new one. make_pipe opens both ends
 * close-on-exec.
 */
#include "base/fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qv::base {

void Fd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error("pipe", "", errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

}  // namespace qv::base
