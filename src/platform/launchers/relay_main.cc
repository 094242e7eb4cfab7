// The relay simulator on its own, between a front and a back gateway.

#include <pthread.h>

#include <csignal>
#include <cstdlib>

#include "common/util/process_exit.h"
#include "common/util/relay_settings.h"
#include "platform/launchers/common/launcher.h"
#include "runtests/relay_simulator.h"

namespace {

constexpr char kUsage[] = R"(usage: fenrow-relay [...]
A relay for trials. It listens on loopback, admits every host and forgets them when it ends.
  --port=PORT             0 takes a free one (12200)
SIGUSR1 prints how many stream and datagram messages it has routed so far.
)";

// Blocked before any thread starts, so that only the waiting main thread takes it.
sigset_t CountSignal() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGUSR1);
  return signals;
}

}  // namespace

int main(int argc, char** argv) {
  const sigset_t count_signal = CountSignal();
  pthread_sigmask(SIG_BLOCK, &count_signal, nullptr);
  const platform::Launcher launcher(argc, argv, kUsage);
  RelaySimulator simulator;
  if (!simulator.Start(launcher.Number("port", 0, UINT16_MAX, tesk_relay_tcp_port))) {
    ExitProcess(EXIT_FAILURE);
  }
  platform::Announce("relay listening on port " + std::to_string(simulator.port()));
  for (int signal = 0;;) {
    if (sigwait(&count_signal, &signal) != 0) continue;
    platform::Announce("relay routed " + std::to_string(simulator.data_messages_routed()) +
                       " data messages");
  }
}
