// An app server that echoes streams and datagrams.

#include <cstdlib>

#include "common/util/process_exit.h"
#include "platform/app_server_system.h"
#include "platform/echo.h"
#include "platform/launchers/common/endpoint_launcher.h"

namespace {

constexpr std::chrono::seconds kWaitingNotice{30};

constexpr char kUsage[] =
    R"(usage: fenrow-app-server --host=ID --devices=ID --gateway=IP:PORT --store=FILE [...]
The gateway is a back gateway.
  --devices=ID,...        the devices whose first keys are put in the store
  --downlink-slaves=N     further links that carry data to devices (0)
  --uplink-slaves=N       further links that carry data from devices (0)
)";

platform::AppServerSettings ReadServerSettings(const platform::Launcher& launcher) {
  const uint64_t downlinks = launcher.Number("downlink-slaves", 0, kMaxSlaveIndex, 0);
  const uint64_t uplinks = launcher.Number("uplink-slaves", 0, kMaxSlaveIndex - downlinks, 0);
  return {launcher.HostIds("devices"), static_cast<int>(downlinks), static_cast<int>(uplinks)};
}

}  // namespace

int main(int argc, char** argv) {
  using platform::Announce;
  const platform::Launcher launcher(argc, argv, std::string(kUsage) + platform::kEndpointUsage);
  const uint16_t port = ReadEchoPort(launcher);

  platform::StagePrinter stages;
  platform::AppServerSystem server(ReadEndpointSettings(launcher), ReadServerSettings(launcher),
                                   &stages);
  if (!server.Start()) ExitProcess(EXIT_FAILURE);
  Announce("app server started");
  while (!stages.WaitUntilUp(kLayerOneConnectionResult, kWaitingNotice)) {
    Announce("still waiting for the gateway");
  }
  if (!platform::StartEchoService(server.host_id(), port)) ExitProcess(EXIT_FAILURE);
  Announce("echo service listening on port " + std::to_string(port));
  platform::ServeForEver();
}
