/*
 * Reads one line per call from a descriptor, keeping the bytes after the newline in buf_ for the
 * next call. When a stop token can fire, it waits through wait_readable before each read.
 */
#include "base/line_reader.hpp"

#include "base/interrupt.hpp"

#include <unistd.h>

#include <cerrno>

namespace qv::base {

Result<std::string> LineReader::read_line(std::string* partial) {
  std::string line;
  for (;;) {
    // Only start_ to end_ is scanned: the part a previous call left unread.
    for (size_t i = start_; i < end_; ++i) {
      if (buf_[i] == '\n') {
        line.append(buf_ + start_, i + 1 - start_);
        start_ = i + 1;
        return line;
      }
    }
    line.append(buf_ + start_, end_ - start_);
    start_ = end_ = 0;
    // A reader with no stop token goes straight to a blocking read.
    if (stop_.stop_possible()) {
      if (auto ready = wait_readable(fd_, stop_); !ready) {
        if (partial) *partial = line;
        return fail(std::move(ready).error());
      }
    }
    ssize_t n = ::read(fd_, buf_, sizeof buf_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (partial) *partial = line;
      return fail(os_error("read", "/dev/stdin", errno));
    }
    if (n == 0) {
      if (partial) *partial = line;
      return fail("EOF", Errc::eof);
    }
    end_ = static_cast<size_t>(n);
  }
}

}  // namespace qv::base
