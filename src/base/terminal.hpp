#pragma once

#include "base/env.hpp"
#include "base/error.hpp"

#include <functional>
#include <memory>
#include <optional>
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
  // The user asked for plain output (see plain_output): no colour and no redrawing, even on a
  // terminal.
  bool plain = false;

  // Whether colour may be written to standard output, and live redrawing (with colour) to
  // standard error, where progress goes.
  bool colour_out() const { return out_is_tty && !plain; }
  bool live_err() const { return err_is_tty && !plain; }
};

bool is_terminal(int fd);

// True when the environment asks for plain output: NO_COLOR set to any non-empty value, or
// TERM=dumb.
bool plain_output(const Getenv& env);

struct WindowSize {
  unsigned rows = 0;
  unsigned cols = 0;
};
// The size of the terminal on `fd`; nothing when `fd` is no terminal or reports no size.
std::optional<WindowSize> window_size(int fd);

// The terminal on `fd` in raw mode while the object lives, as a remote interactive session
// needs it: no local echo or line editing, keys such as Ctrl-C and Ctrl-Z travel as bytes instead
// of signalling this process, and output goes out unchanged. The former settings come back when
// it is destroyed, and when the process ends at once through restore_raw_terminal(). One
// terminal at a time.
class RawTerminal {
 public:
  // Fails when `fd` is no terminal or its settings cannot be changed.
  static Result<RawTerminal> enter(int fd);
  ~RawTerminal();
  RawTerminal(RawTerminal&&) noexcept;
  RawTerminal& operator=(RawTerminal&&) = delete;
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

 private:
  struct Saved;
  explicit RawTerminal(std::unique_ptr<Saved> saved);
  std::unique_ptr<Saved> saved_;
};

// Puts back the settings of a terminal that a RawTerminal holds raw. Safe in a process that is
// about to end at once (only async-signal-safe calls); does nothing when no terminal is raw.
void restore_raw_terminal() noexcept;

// Calls `changed` on a thread of its own, with the new size, each time the window of the
// terminal on `fd` changes size, until the watch is destroyed (which waits for a call under
// way). Only one watch at a time.
class WindowSizeWatch {
 public:
  WindowSizeWatch(int fd, std::function<void(WindowSize)> changed);
  ~WindowSizeWatch();
  WindowSizeWatch(const WindowSizeWatch&) = delete;
  WindowSizeWatch& operator=(const WindowSizeWatch&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::base
