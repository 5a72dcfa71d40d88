#pragma once

#include "base/error.hpp"

#include <stop_token>
#include <string>

namespace qv::base {

// A buffered line reader over a file descriptor with a 4096-byte buffer. Whatever it has
// buffered past a line is lost when it is destroyed, like a fresh buffered reader per prompt.
// A stop request ends a read that waits for input.
class LineReader {
 public:
  explicit LineReader(int fd, std::stop_token stop = {}) : fd_(fd), stop_(std::move(stop)) {}

  // Reads up to and including '\n'. At end of input it returns Errc::eof with message "EOF";
  // on a stop request, Errc::cancelled. `partial` receives the text read before the end or the
  // stop (empty when none).
  Result<std::string> read_line(std::string* partial = nullptr);

 private:
  int fd_;
  std::stop_token stop_;
  char buf_[4096];
  size_t start_ = 0;
  size_t end_ = 0;
};

}  // namespace qv::base
