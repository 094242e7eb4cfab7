#include "support/overlay/overlay_test.h"

#include <csignal>
#include <cstring>

#include "support/wait.h"

namespace test {

int Count(const std::string& text, const std::string& part) {
  int count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

int CountLines(const std::string& text, const std::string& first, const std::string& second) {
  int count = 0;
  for (size_t start = 0; start < text.size();) {
    const size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line(text.data() + start, end - start);
    if (line.find(first) != line.npos && line.find(second) != line.npos) ++count;
    start = end + 1;
  }
  return count;
}

namespace {

constexpr char kRelayRouted[] = "relay routed ";

}  // namespace

void OverlayTest::TearDown() {
  for (int role = 0; role < kRoles; ++role) {
    const std::string output = Output(static_cast<Role>(role));
    EXPECT_EQ(Count(output, "Sanitizer"), 0) << output;
    EXPECT_EQ(Count(output, "runtime error:"), 0) << output;
  }
}

ChildProcess::Options OverlayTest::Keyed() {
  return {.environment = {std::string("FENROW_STORE_KEY=") + kStoreKey}};
}

void OverlayTest::Launch(Role role) {
  processes_[role].emplace(programs_[role].command, programs_[role].options);
}

testing::AssertionResult OverlayTest::AwaitServing(Role role) {
  static constexpr const char* kNames[] = {"relay", "front gateway", "back gateway", "app server",
                                           "device"};
  ChildProcess& process = Process(role);
  bool serving = false;
  switch (role) {
    case kRelay:
      serving = process.WaitForOutput("relay listening");
      break;
    case kFrontGateway:
      serving = WaitUntil([&] { return !process.Running() || IsUdpPortBound(front_port_); }) &&
                process.Running();
      break;
    case kBackGateway:
      serving = process.WaitForOutput("back gateway listening");
      break;
    case kAppServer:
      serving =
          WaitUntil(
              [&] {
                return !process.Running() || Count(process.Output(), "echo service listening") > 0;
              },
              kSlowPatience) &&
          process.Running();
      break;
    case kDevice:
      serving = process.WaitForOutput("device started");
      break;
    case kRoles:
      break;
  }
  if (serving) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "the " << kNames[role] << " does not serve:\n"
                                     << Output(role);
}

testing::AssertionResult OverlayTest::StartGateways(std::optional<uint16_t> gateways_relay_port) {
  const uint16_t relay_port = gateways_relay_port.value_or(relay_port_);
  WriteFile(File("fgw.cfg"), "log_root=" + File("log") +
                                 "\nsnmp_subagent_disabled=1\nrelay=127.0.0.1\nrelay_port=" +
                                 std::to_string(relay_port) + "\n");
  programs_[kRelay].command = {ProgramPath("fenrow-relay"),
                               "--port=" + std::to_string(relay_port_)};
  Launch(kRelay);
  if (auto started = AwaitServing(kRelay); !started) return started;
  programs_[kFrontGateway].command = {ProgramPath("fenrow"), "--cfg=" + File("fgw.cfg"),
                                      "--ip=127.0.0.1", "--port=" + std::to_string(front_port_)};
  Launch(kFrontGateway);
  programs_[kBackGateway].command = {ProgramPath("fenrow-back-gateway"),
                                     "--listen=" + Address(back_port_),
                                     "--relay=" + Address(relay_port)};
  Launch(kBackGateway);
  if (auto started = AwaitServing(kFrontGateway); !started) return started;
  return AwaitServing(kBackGateway);
}

std::vector<std::string> OverlayTest::AppServerCommand(const std::string& program) const {
  return {ProgramPath(program),
          std::string("--host=") + kAppServerId,
          std::string("--devices=") + kDeviceId,
          "--gateway=" + Address(back_port_),
          "--store=" + File(kAppServerStore),
          "--port=" + std::to_string(echo_port_),
          "--log=" + File(kAppServerLog),
          "--local=127.0.0.1"};
}

testing::AssertionResult OverlayTest::StartAppServer(std::vector<std::string> more) {
  std::vector<std::string> command = AppServerCommand("fenrow-app-server");
  command.insert(command.end(), more.begin(), more.end());
  programs_[kAppServer] = {std::move(command), Keyed(), ""};
  Launch(kAppServer);
  return AwaitServing(kAppServer);
}

testing::AssertionResult OverlayTest::StartLateServiceAppServer(std::vector<std::string> more) {
  std::vector<std::string> command = AppServerCommand("fenrow_test_late_service");
  command.insert(command.end(), more.begin(), more.end());
  programs_[kAppServer] = {std::move(command), Keyed(), ""};
  Launch(kAppServer);
  return AwaitServing(kAppServer);
}

void OverlayTest::StartDevice(std::vector<std::string> more) {
  std::vector<std::string> command{ProgramPath("fenrow-device"),
                                   std::string("--host=") + kDeviceId,
                                   std::string("--server=") + kAppServerId,
                                   "--gateway=" + Address(front_port_),
                                   "--store=" + File(kDeviceStore),
                                   "--port=" + std::to_string(echo_port_),
                                   "--bytes=1000000",
                                   "--datagrams=2",
                                   "--rounds=1000000",
                                   "--patience=60",
                                   "--log=" + File(kDeviceLog),
                                   "--local=127.0.0.1"};
  command.insert(command.end(), more.begin(), more.end());
  programs_[kDevice] = {std::move(command), Keyed(), ""};
  Launch(kDevice);
}

std::vector<std::string> OverlayTest::DeviceCommand(const std::string& program) const {
  return {ProgramPath(program),
          std::string("--host=") + kDeviceId,
          std::string("--server=") + kAppServerId,
          "--gateway=" + Address(front_port_),
          "--store=" + File(kDeviceStore),
          "--port=" + std::to_string(echo_port_),
          "--log=" + File(kDeviceLog),
          "--local=127.0.0.1"};
}

void OverlayTest::StartFloodDevice(std::vector<std::string> more) {
  std::vector<std::string> command = DeviceCommand("fenrow_bench_flood_device");
  command.insert(command.end(), more.begin(), more.end());
  programs_[kDevice] = {std::move(command), Keyed(), ""};
  Launch(kDevice);
}

void OverlayTest::StartWaitingDevice(std::vector<std::string> more) {
  std::vector<std::string> command = DeviceCommand("fenrow_test_waiting_device");
  command.insert(command.end(), more.begin(), more.end());
  programs_[kDevice] = {std::move(command), Keyed(), ""};
  Launch(kDevice);
}

testing::AssertionResult OverlayTest::Restart(Role role) {
  Program& program = programs_[role];
  program.earlier_output += Process(role).Output();
  Process(role).Signal(SIGKILL);
  if (Process(role).Wait() != 128 + SIGKILL) {
    return testing::AssertionFailure() << "it did not end on SIGKILL:\n" << Output(role);
  }
  processes_[role].reset();
  Launch(role);
  return AwaitServing(role);
}

std::string OverlayTest::Output(Role role) const {
  const std::optional<ChildProcess>& process = processes_[role];
  return programs_[role].earlier_output + (process ? process->Output() : "");
}

bool OverlayTest::DeviceSays(const std::string& text, int times) {
  ChildProcess& device = Process(kDevice);
  return WaitUntil([&] { return Count(device.Output(), text) >= times || !device.Running(); },
                   kSlowPatience) &&
         Count(device.Output(), text) >= times;
}

bool OverlayTest::MoreRoundsPass(int more) {
  return DeviceSays(kRoundDone, Count(Process(kDevice).Output(), kRoundDone) + more);
}

bool OverlayTest::LogSays(const std::string& file, const std::string& text) {
  return WaitUntil([&] { return ReadFile(File(file)).find(text) != std::string::npos; },
                   kSlowPatience);
}

std::optional<uint64_t> OverlayTest::RelayRouted() {
  ChildProcess& relay = Process(kRelay);
  const int answers = Count(relay.Output(), kRelayRouted);
  relay.Signal(SIGUSR1);
  if (!WaitUntil([&] { return Count(relay.Output(), kRelayRouted) > answers; })) return {};
  const std::string output = relay.Output();
  return std::stoull(output.substr(output.rfind(kRelayRouted) + std::strlen(kRelayRouted)));
}

}  // namespace test
