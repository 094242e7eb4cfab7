// A device and an app server, each behind its gateway, find a direct path to each other while
// they talk: the five programs and a STUN server on loopback.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <optional>
#include <tuple>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/paths.h"
#include "support/stun/stun_server.h"
#include "support/wait.h"

namespace test {
namespace {

constexpr char kDevice[] = "0x105";
constexpr char kAppServer[] = "0x206";
constexpr char kRoundDone[] = "bytes came back unchanged";
constexpr char kRelayRouted[] = "relay routed ";
constexpr std::chrono::seconds kSlowPatience{90};

int Count(const std::string& text, const std::string& part) {
  int count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// Lines that hold both parts.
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

std::string Address(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// A UDP port on which nobody ever answers.
class SilentPort {
 public:
  SilentPort() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
  }
  ~SilentPort() { close(fd_); }
  uint16_t port() const { return port_; }

 private:
  const int fd_;
  uint16_t port_ = 0;
};

class DirectPath : public testing::Test {
 protected:
  DirectPath() {
    WriteFile(scratch_.File("fgw.cfg"), "log_root=" + scratch_.File("log") +
                                            "\nsnmp_subagent_disabled=1\nrelay=127.0.0.1\n"
                                            "relay_port=" +
                                            std::to_string(relay_port_) + "\n");
  }

  // A sanitizer's report in any of the programs fails the story.
  void TearDown() override {
    for (auto* process : {&relay_, &front_, &back_, &server_, &device_}) {
      if (*process) {
        EXPECT_EQ(Count((*process)->Output(), "Sanitizer"), 0) << (*process)->Output();
      }
    }
  }

  testing::AssertionResult StartGateways() {
    relay_.emplace(std::vector<std::string>{ProgramPath("fenrow-relay"),
                                            "--port=" + std::to_string(relay_port_)});
    if (!relay_->WaitForOutput("relay listening")) return Failed("relay", *relay_);
    front_.emplace(std::vector<std::string>{ProgramPath("fenrow"),
                                            "--cfg=" + scratch_.File("fgw.cfg"), "--ip=127.0.0.1",
                                            "--port=" + std::to_string(front_port_)});
    back_.emplace(std::vector<std::string>{ProgramPath("fenrow-back-gateway"),
                                           "--listen=" + Address(back_port_),
                                           "--relay=" + Address(relay_port_)});
    if (!back_->WaitForOutput("back gateway listening")) return Failed("back gateway", *back_);
    return testing::AssertionSuccess();
  }

  testing::AssertionResult StartAppServer(uint16_t stun_port) {
    server_.emplace(
        std::vector<std::string>{
            ProgramPath("fenrow-app-server"), std::string("--host=") + kAppServer,
            std::string("--devices=") + kDevice, "--gateway=" + Address(back_port_),
            "--store=" + scratch_.File("server.db"), "--port=" + std::to_string(echo_port_),
            "--stun=" + Address(stun_port), "--log=" + scratch_.File("server.log")},
        Keyed());
    if (!server_->WaitForOutput("echo service listening")) return Failed("app server", *server_);
    return testing::AssertionSuccess();
  }

  // It repeats its echo rounds until SIGUSR2.
  void StartDevice(uint16_t stun_port, std::vector<std::string> more = {}) {
    std::vector<std::string> command{ProgramPath("fenrow-device"),
                                     std::string("--host=") + kDevice,
                                     std::string("--server=") + kAppServer,
                                     "--gateway=" + Address(front_port_),
                                     "--store=" + scratch_.File("device.db"),
                                     "--port=" + std::to_string(echo_port_),
                                     "--stun=" + Address(stun_port),
                                     "--bytes=1000000",
                                     "--datagrams=2",
                                     "--rounds=1000000",
                                     "--patience=60",
                                     "--log=" + scratch_.File("device.log")};
    command.insert(command.end(), more.begin(), more.end());
    device_.emplace(std::move(command), Keyed());
  }

  // Until `text` is in the output, or the device has ended.
  bool DeviceSays(const std::string& text, int times = 1) {
    return WaitUntil([&] { return Count(device_->Output(), text) >= times || !device_->Running(); },
                     kSlowPatience) &&
           Count(device_->Output(), text) >= times;
  }

  // More rounds than so far, each intact.
  bool MoreRoundsPass(int more) {
    return DeviceSays(kRoundDone, Count(device_->Output(), kRoundDone) + more);
  }

  bool LogSays(const std::string& file, const std::string& text) {
    return WaitUntil([&] { return ReadFile(scratch_.File(file)).find(text) != std::string::npos; },
                     kSlowPatience);
  }

  // The stream and datagram messages that the relay has routed so far, as it says on SIGUSR1.
  std::optional<uint64_t> RelayRouted() {
    const int answers = Count(relay_->Output(), kRelayRouted);
    relay_->Signal(SIGUSR1);
    if (!WaitUntil([&] { return Count(relay_->Output(), kRelayRouted) > answers; })) return {};
    const std::string output = relay_->Output();
    return std::stoull(output.substr(output.rfind(kRelayRouted) + std::strlen(kRelayRouted)));
  }

  static ChildProcess::Options Keyed() {
    return {.environment = {"FENROW_STORE_KEY=direct path test key"}};
  }

  static testing::AssertionResult Failed(const char* name, ChildProcess& process) {
    return testing::AssertionFailure() << name << " did not start:\n" << process.Output();
  }

  ScratchDir scratch_;
  const uint16_t relay_port_ = FreePort();
  const uint16_t front_port_ = FreePort();
  const uint16_t back_port_ = FreePort();
  const uint16_t echo_port_ = FreePort();
  std::optional<ChildProcess> relay_, front_, back_, server_, device_;
};

TEST_F(DirectPath, CarriesAStreamAcrossTheSwitchIntact) {
  StunServer stun;
  ASSERT_TRUE(stun.WaitUntilServing());
  ASSERT_TRUE(StartGateways());
  ASSERT_TRUE(StartAppServer(stun.port()));
  // With a line for each packet that takes the direct path.
  WriteFile(scratch_.File("debug.params"), "param.NAT_HOLE:Debug=1\n");
  StartDevice(stun.port(), {"--parameters=" + scratch_.File("debug.params")});

  ASSERT_TRUE(DeviceSays("layer 2 up")) << device_->Output();
  ASSERT_TRUE(DeviceSays("direct path up")) << device_->Output();
  // Both sides then send directly, the device once the server's test has succeeded too.
  ASSERT_TRUE(LogSays("server.log", "EnableSocketTx"));
  ASSERT_TRUE(LogSays("device.log", "EnableSocketTx"));
  // What was under way at the switch has arrived after a round; from then on the relay sees none.
  EXPECT_TRUE(MoreRoundsPass(1)) << device_->Output();
  const std::optional<uint64_t> routed = RelayRouted();
  ASSERT_TRUE(routed) << relay_->Output();
  EXPECT_GT(*routed, 0u);
  EXPECT_TRUE(MoreRoundsPass(3)) << device_->Output();
  EXPECT_EQ(RelayRouted(), routed);
  const std::string server_log = ReadFile(scratch_.File("server.log"));
  EXPECT_EQ(Count(server_log, "received MsgNATCheckReq type=1"), 1);
  EXPECT_EQ(Count(server_log, "start StartNATHoleTest"), 1);
  EXPECT_EQ(Count(server_log, "success= 1"), 1);
  EXPECT_EQ(Count(server_log, "tran_id="), 1);
  EXPECT_EQ(Count(device_->Output(), "no direct path"), 0);
  // Each message has its length.
  const std::string device_log = ReadFile(scratch_.File("device.log"));
  EXPECT_GT(CountLines(device_log, "layer_one_direct_socket_helper.cc", " send len="), 100);
  EXPECT_GT(CountLines(device_log, "HandleUdpDataIn", " from="), 100);
  for (const auto& [type, length, log] : {std::tuple{10, 48, &server_log},
                                          {11, 28, &device_log},
                                          {12, 8, &server_log},
                                          {13, 16, &device_log},
                                          {14, 4, &server_log}}) {
    const std::string message = "msg_type: " + std::to_string(type) + " msg_len: ";
    EXPECT_GT(Count(*log, message + std::to_string(length)), 0) << type;
    EXPECT_EQ(Count(*log, message), Count(*log, message + std::to_string(length))) << type;
  }

  device_->Signal(SIGUSR2);
  EXPECT_EQ(device_->Wait(), 0);
}

TEST_F(DirectPath, GoesBackToTheGatewaysAndDirectAgainAfterARestart) {
  StunServer stun;
  ASSERT_TRUE(stun.WaitUntilServing());
  ASSERT_TRUE(StartGateways());
  ASSERT_TRUE(StartAppServer(stun.port()));
  StartDevice(stun.port());
  ASSERT_TRUE(LogSays("device.log", "EnableSocketTx")) << device_->Output();
  EXPECT_TRUE(MoreRoundsPass(1)) << device_->Output();
  const std::optional<uint64_t> direct = RelayRouted();
  ASSERT_TRUE(direct) << relay_->Output();

  device_->Signal(SIGUSR1);
  ASSERT_TRUE(DeviceSays("direct path stopped")) << device_->Output();
  // The app server hears of it through the gateways, and stops sending directly.
  ASSERT_TRUE(LogSays("server.log", "SendStopLayerOneByPassReq"));
  EXPECT_TRUE(MoreRoundsPass(2)) << device_->Output();
  const std::optional<uint64_t> relayed = RelayRouted();
  ASSERT_TRUE(relayed) << relay_->Output();
  EXPECT_GT(*relayed, *direct);
  EXPECT_EQ(Count(ReadFile(scratch_.File("server.log")), "tran_id="), 1);

  // After the restart alarm, a new cycle.
  ASSERT_TRUE(DeviceSays("direct path up", 2)) << device_->Output();
  // Both sides send directly again, the app server once its own new test has succeeded too.
  for (const char* log : {"device.log", "server.log"}) {
    ASSERT_TRUE(WaitUntil(
        [&] { return Count(ReadFile(scratch_.File(log)), "EnableSocketTx") == 2; }, kSlowPatience))
        << log;
  }
  EXPECT_TRUE(MoreRoundsPass(1)) << device_->Output();
  const std::optional<uint64_t> direct_again = RelayRouted();
  ASSERT_TRUE(direct_again) << relay_->Output();
  EXPECT_TRUE(MoreRoundsPass(3)) << device_->Output();
  EXPECT_EQ(RelayRouted(), direct_again);
  EXPECT_TRUE(
      WaitUntil([&] { return Count(ReadFile(scratch_.File("server.log")), "tran_id=") == 2; }));

  device_->Signal(SIGUSR2);
  EXPECT_EQ(device_->Wait(), 0);
}

TEST_F(DirectPath, StaysOnTheGatewaysWithASilentStunServer) {
  const SilentPort stun;
  ASSERT_TRUE(StartGateways());
  ASSERT_TRUE(StartAppServer(stun.port()));
  StartDevice(stun.port());

  ASSERT_TRUE(DeviceSays("layer 2 up")) << device_->Output();
  // Four detections of six seconds each.
  ASSERT_TRUE(DeviceSays("no direct path")) << device_->Output();
  EXPECT_TRUE(MoreRoundsPass(2)) << device_->Output();
  EXPECT_EQ(Count(ReadFile(scratch_.File("server.log")), "received MsgNATCheckReq"), 0);
  EXPECT_EQ(Count(ReadFile(scratch_.File("device.log")), "EnableSocketTx"), 0);

  device_->Signal(SIGUSR2);
  EXPECT_EQ(device_->Wait(), 0);
}

}  // namespace
}  // namespace test
