#pragma once

#include "tests/support/pty.hpp"
#include "tests/support/run_qv.hpp"

#include <memory>
#include <string>

// An interactive shell (bash, zsh or fish) at a terminal of its own, with qv's completion
// installed for every new session by the line that `qv completion <shell> --help` gives, run in
// a fresh home as a user would run it. The test types a partial command line and Tab, and reads
// back the line the shell then holds and what the terminal showed.
namespace qv::testing {

class ShellSession {
 public:
  // `options` gives the environment (QV_HOME, ...) and working directory; PATH gets the built qv
  // first, and HOME and the shell's own settings point into `home`. Failures are reported with
  // gtest's ADD_FAILURE and leave the session not ready().
  ShellSession(std::string shell, const std::string& home, RunOptions options);

  bool ready() const { return ready_; }

  struct Completed {
    std::string line;   // the command line after the keys, as the shell holds it
    std::string shown;  // what the terminal showed meanwhile, without control sequences
  };
  // Types `typed` and then `tabs` (one or more Tab keys) on an empty command line; then reads the
  // line back and leaves the shell at an empty prompt again. nullopt when the shell did not answer
  // in time.
  std::optional<Completed> complete(const std::string& typed, const std::string& tabs);

 private:
  std::string shell_;
  std::unique_ptr<PtyProgram> tty_;
  int asked_ = 0;
  bool ready_ = false;
};

// The shells of bash, zsh and fish that are not on PATH (scripts/setup installs them), as one
// text; empty when all are there.
std::string missingShells();

// The text of terminal output without its control sequences (CSI, OSC, charset selections),
// carriage returns and bells.
std::string withoutControls(const std::string& shown);

}  // namespace qv::testing
