#include "base/terminal.hpp"

#include <unistd.h>

namespace qv::base {

bool is_terminal(int fd) {
  return ::isatty(fd) == 1;
}

}  // namespace qv::base
