#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/paths.h"

namespace test {

// The five programs of the overlay on loopback: the relay, the front gateway that a device reaches,
// the back gateway that an app server reaches, the app server with its echo service and the device
// that sends to it. Each program may be killed and started again with the same switches, store and
// log, and a sanitizer's report in any of them fails the test.
class OverlayTest : public testing::Test {
 public:
  enum Role { kRelay, kFrontGateway, kBackGateway, kAppServer, kDevice, kRoles };

 protected:
  static constexpr char kDeviceId[] = "0x105";
  static constexpr char kAppServerId[] = "0x206";
  static constexpr char kStoreKey[] = "overlay test key";
  static constexpr char kRoundDone[] = "bytes came back unchanged";
  static constexpr std::chrono::seconds kSlowPatience{90};

  void TearDown() override;

  // Both gateways and the relay; true once they listen. The gateways reach the relay on
  // `gateways_relay_port`, which is the relay's own unless something stands between them.
  testing::AssertionResult StartGateways(std::optional<uint16_t> gateways_relay_port = {});
  // True once the echo service listens. `more` are further switches, which win over the same ones
  // given here.
  testing::AssertionResult StartAppServer(std::vector<std::string> more = {});
  // It repeats its echo rounds of a MB and two datagrams until SIGUSR2, unless `more` says
  // otherwise.
  void StartDevice(std::vector<std::string> more = {});
  // In the device's place, the bench's flooding device with the same host, store and log.
  void StartFloodDevice(std::vector<std::string> more);
  // In the app server's and the device's places, those of the stories of a service that is down
  // (tests/overlay/programs), with the same hosts, stores, logs and echo port.
  testing::AssertionResult StartLateServiceAppServer(std::vector<std::string> more);
  void StartWaitingDevice(std::vector<std::string> more);
  // SIGKILL, and the same program again with the same switches. True once it serves again, which
  // for a device means once it has started.
  testing::AssertionResult Restart(Role role);

  // All that the program wrote to standard output and error, through every restart.
  std::string Output(Role role) const;
  ChildProcess& Process(Role role) { return *processes_[role]; }

  // Until `text` is in the device's output `times` times, or the device has ended.
  bool DeviceSays(const std::string& text, int times = 1);
  // More rounds than so far, each intact.
  bool MoreRoundsPass(int more);
  bool LogSays(const std::string& file, const std::string& text);
  // The stream and datagram messages that the relay has routed so far, as it says on SIGUSR1.
  std::optional<uint64_t> RelayRouted();

  // Of the store and the log of each endpoint, in the scratch folder.
  static constexpr char kDeviceStore[] = "device.db";
  static constexpr char kAppServerStore[] = "server.db";
  static constexpr char kDeviceLog[] = "device.log";
  static constexpr char kAppServerLog[] = "server.log";
  std::string File(const std::string& name) const { return scratch_.File(name); }
  static std::string Address(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

  ScratchDir scratch_;
  const uint16_t relay_port_ = FreePort();
  const uint16_t front_port_ = FreePort();
  const uint16_t back_port_ = FreePort();
  const uint16_t echo_port_ = FreePort();

 private:
  struct Program {
    std::vector<std::string> command;
    ChildProcess::Options options;
    std::string earlier_output;
  };

  static ChildProcess::Options Keyed();
  std::vector<std::string> AppServerCommand(const std::string& program) const;
  std::vector<std::string> DeviceCommand(const std::string& program) const;
  void Launch(Role role);
  testing::AssertionResult AwaitServing(Role role);

  std::array<Program, kRoles> programs_;
  std::array<std::optional<ChildProcess>, kRoles> processes_;
};

int Count(const std::string& text, const std::string& part);
// Lines that hold both parts.
int CountLines(const std::string& text, const std::string& first, const std::string& second);

}  // namespace test
