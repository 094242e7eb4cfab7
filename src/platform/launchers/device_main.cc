// A device: connects to an app server's echo service, sends to it and checks what returns.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "common/util/process_exit.h"
#include "platform/device_system.h"
#include "platform/echo.h"
#include "platform/launchers/common/endpoint_launcher.h"

namespace {

constexpr uint64_t kDefaultBytes = 1024 * 1024;
constexpr uint64_t kDefaultDatagrams = 10;
constexpr uint64_t kDefaultPatienceSeconds = 60;
constexpr std::chrono::seconds kPauseAfterFailure{1};

constexpr char kUsage[] =
    R"(usage: fenrow-device --host=ID --server=ID --gateway=IP:PORT --store=FILE [...]
Ends with status 0 when everything came back unchanged, or with --failures when everything did
in the last round. SIGUSR1 sends it back to the gateways for a while, when it has a direct
path; SIGUSR2 ends it after the round under way.
  --server=ID             the app server's host id
  --bytes=N               how much to send through a stream (1048576)
  --datagrams=N           how many datagrams to send (10)
  --patience=SECONDS      how long to wait for a connection or an echo (60)
  --rounds=N              how often to repeat the stream and datagram checks (1)
  --failures=N            failed rounds in a row that it reports and goes on after, a second
                          later (0)
  --rate=BYTES            the most bytes a second that a stream sends (no limit)
  --wait-direct=SECONDS   send only once the path to the app server is direct; needs --stun
)";

volatile std::sig_atomic_t g_restart_direct_path = 0;
volatile std::sig_atomic_t g_last_round = 0;

// "in 1.25 s, 80.0 MB/s each way"
std::string Rate(uint64_t bytes, std::chrono::duration<double> took) {
  char text[64];
  std::snprintf(text, sizeof text, "in %.2f s, %.1f MB/s each way", took.count(),
                bytes / took.count() / 1e6);
  return text;
}

void ExitOnFailure(const std::string& failure) {
  if (failure.empty()) return;
  platform::Announce("failed: " + failure);
  ExitProcess(EXIT_FAILURE);
}

// The checks of one round, or what went wrong in it.
std::string RunRound(const platform::EchoRoute& route, uint64_t bytes, uint64_t datagrams) {
  using platform::Announce;
  if (bytes > 0) {
    const auto start = std::chrono::steady_clock::now();
    if (std::string failure = CheckStreamEcho(route, bytes); !failure.empty()) return failure;
    Announce(std::to_string(bytes) + " bytes came back unchanged " +
             Rate(bytes, std::chrono::steady_clock::now() - start));
  }
  if (datagrams > 0) {
    if (std::string failure = CheckDatagramEcho(route, datagrams); !failure.empty()) return failure;
    Announce(std::to_string(datagrams) + " datagrams came back unchanged");
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  using platform::Announce;
  const platform::Launcher launcher(argc, argv, std::string(kUsage) + platform::kEndpointUsage);
  const platform::EndpointSettings settings = ReadEndpointSettings(launcher);
  const platform::EchoRoute route{.from = settings.host_id,
                                  .to = launcher.HostId("server"),
                                  .port = ReadEchoPort(launcher),
                                  .patience = std::chrono::seconds(launcher.Number(
                                      "patience", 1, INT32_MAX, kDefaultPatienceSeconds)),
                                  .rate = launcher.Number("rate", 1, INT64_MAX, 0)};
  const uint64_t bytes = launcher.Number("bytes", 0, INT64_MAX, kDefaultBytes);
  const uint64_t datagrams = launcher.Number("datagrams", 0, INT64_MAX, kDefaultDatagrams);
  const uint64_t rounds = launcher.Number("rounds", 1, INT64_MAX, 1);
  const uint64_t failures = launcher.Number("failures", 0, INT64_MAX, 0);

  platform::StagePrinter stages;
  platform::DeviceSystem device(settings, route.to, &stages);
  if (!device.Start()) ExitOnFailure("the device cannot start");
  Announce("device started");
  if (!stages.WaitUntilUp(kLayerOneConnectionResult, route.patience)) {
    ExitOnFailure("no connection to the gateway");
  }
  if (!stages.WaitUntilUp(kLayerTwoConnectionResult, route.patience)) {
    ExitOnFailure("no connection to the app server");
  }
  if (launcher.Has("wait-direct") &&
      !stages.WaitForDirectPath(std::chrono::seconds(launcher.Number("wait-direct", 1, 3600)))) {
    ExitOnFailure("no direct path to the app server");
  }
  std::signal(SIGUSR1, [](int) { g_restart_direct_path = 1; });
  std::signal(SIGUSR2, [](int) { g_last_round = 1; });
  // A failed last round fails the whole run.
  std::string failure;
  uint64_t failed_in_a_row = 0;
  for (uint64_t round = 0; round < rounds && g_last_round == 0; ++round) {
    if (g_restart_direct_path != 0) {
      g_restart_direct_path = 0;
      Announce("restarting the direct path");
      device.RestartDirectPath();
    }
    failure = RunRound(route, bytes, datagrams);
    if (failure.empty()) {
      failed_in_a_row = 0;
      continue;
    }
    if (++failed_in_a_row > failures) break;
    Announce("round failed: " + failure);
    std::this_thread::sleep_for(kPauseAfterFailure);
  }
  ExitOnFailure(failure);
  ExitProcess(EXIT_SUCCESS);
}
