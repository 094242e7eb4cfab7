// The relay simulator on its own, between a front and a back gateway.

#include <cstdlib>

#include "common/util/process_exit.h"
#include "common/util/relay_settings.h"
#include "platform/launchers/common/launcher.h"
#include "runtests/relay_simulator.h"

namespace {

constexpr char kUsage[] = R"(usage: fenrow-relay [...]
A relay for trials. It listens on loopback, admits every host and forgets them when it ends.
  --port=PORT             0 takes a free one (12200)
)";

}  // namespace

int main(int argc, char** argv) {
  const platform::Launcher launcher(argc, argv, kUsage);
  RelaySimulator simulator;
  if (!simulator.Start(launcher.Number("port", 0, UINT16_MAX, tesk_relay_tcp_port))) {
    ExitProcess(EXIT_FAILURE);
  }
  platform::Announce("relay listening on port " + std::to_string(simulator.port()));
  platform::ServeForEver();
}
