#pragma once

#include <ostream>

namespace qv::base {

// The standard streams a handler talks to, and whether they are terminals.
struct Terminal {
  std::ostream& out;
  std::ostream& err;
  int in_fd = 0;
  bool out_is_tty = false;
  bool err_is_tty = false;
  bool in_is_tty = false;
};

bool is_terminal(int fd);

}  // namespace qv::base
