#include "base/terminal.hpp"
#include "cli/root.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <stop_token>
#include <thread>

int main(int argc, char** argv) {
  // SIGINT and SIGTERM cancel the run: block them before any thread starts and let one small
  // thread wait for them. Children start with the default mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::stop_source stop;
  std::thread watcher([&stop, set] {
    int sig = 0;
    if (sigwait(&set, &sig) == 0 && sig != 0) stop.request_stop();
  });
  watcher.detach();

  std::ios::sync_with_stdio(true);
  qv::base::Terminal term{std::cout,
                          std::cerr,
                          STDIN_FILENO,
                          qv::base::is_terminal(STDOUT_FILENO),
                          qv::base::is_terminal(STDERR_FILENO),
                          qv::base::is_terminal(STDIN_FILENO)};
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string message;
  int status = 1;
  try {
    status = qv::cli::Execute(args, term, stop.get_token(), message);
  } catch (const std::exception& e) {
    message = e.what();
    std::cerr << "Error: " << message << "\n";
    status = 1;
  }
  std::cout.flush();
  if (!message.empty()) {
    std::cerr << message << "\n";
    std::cerr.flush();
    return 1;
  }
  return status;
}
