#include "base/interrupt.hpp"
#include "base/terminal.hpp"
#include "cli/root.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <stop_token>

int main(int argc, char** argv) {
  // The first SIGINT or SIGTERM cancels the run; a second one ends the process at once.
  // Children start with the default mask.
  static std::stop_source stop;
  qv::base::handle_interrupts(stop);
  signal(SIGPIPE, SIG_IGN);

  std::ios::sync_with_stdio(true);
  qv::base::Terminal term{std::cout,
                          std::cerr,
                          STDIN_FILENO,
                          qv::base::is_terminal(STDOUT_FILENO),
                          qv::base::is_terminal(STDERR_FILENO),
                          qv::base::is_terminal(STDIN_FILENO),
                          qv::base::plain_output(qv::base::processEnvironment())};
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string message;
  int status = 1;
  try {
    status = qv::cli::runCommandLine(args, term, stop.get_token(), message);
  } catch (const std::exception& e) {
    message = e.what();
    std::cerr << "Error: " << message << "\n";
    status = 1;
  }
  std::cout.flush();
  if (!message.empty()) {
    std::cerr << message << "\n";
    std::cerr.flush();
  }
  return status;
}
