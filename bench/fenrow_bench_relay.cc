// fenrow_bench_relay <port> <cipher suite>
// The relay simulator in a process of its own, so that its work is not counted as the gateway's.

#include <unistd.h>

#include <cstdlib>

#include "base/at_exit.h"
#include "base/command_line.h"
#include "base/logging.h"
#include "runtests/relay_simulator.h"

int main(int argc, char** argv) {
  const base::AtExitManager exit_manager;
  base::CommandLine::Init(argc, argv);
  logging::InitLogging({});
  CHECK(argc == 3) << "usage: fenrow_bench_relay <port> <cipher suite>";

  RelaySimulator relay(std::atoi(argv[2]));
  if (!relay.Start(static_cast<uint16_t>(std::atoi(argv[1])))) return EXIT_FAILURE;
  for (;;) pause();
}
