// orvi-relay: see relay/README.md.

#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>

#include "relay/config.h"
#include "relay/server.h"

int main(int argc, char** argv) {
  auto options = orvi::relay::parse_options(argc, argv);
  if (options.exit_code) return *options.exit_code;

  // Block the stop signals before any thread starts, so only sigwait below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  try {
    orvi::relay::RelayServer server(options.config);
    server.start();
    // One line on standard output for scripts and benchmarks to learn the address from.
    std::printf("orvi-relay listening on %s\n", server.local_url().c_str());
    std::fflush(stdout);
    int received = 0;
    sigwait(&stop_signals, &received);
    server.stop();
  } catch (const std::exception& e) {
    std::cerr << "orvi-relay: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
