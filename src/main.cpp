#include "base/interrupt.hpp"
#include "base/terminal.hpp"
#include "base/world.hpp"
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

  // The one place that reads this process's environment, clock and random source: everything
  // below gets them from here.
  qv::base::SystemClock clock;
  qv::base::SystemRandom random;
  const qv::base::World world{qv::base::processEnvironment(), clock, random};
  qv::base::set_network_timeout(qv::base::network_timeout_in(world.env));

  std::ios::sync_with_stdio(true);
  qv::base::Terminal term{std::cout,
                          std::cerr,
                          STDIN_FILENO,
                          qv::base::is_terminal(STDOUT_FILENO),
                          qv::base::is_terminal(STDERR_FILENO),
                          qv::base::is_terminal(STDIN_FILENO),
                          qv::base::plain_output(world.env)};
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string message;
  int status = 1;
  try {
    status = qv::cli::runCommandLine(args, term, world, stop.get_token(), message);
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
