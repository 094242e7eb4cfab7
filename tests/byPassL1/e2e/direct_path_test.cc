// A device and an app server, each behind its gateway, find a direct path to each other while
// they talk: the five programs and a STUN server on loopback.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <tuple>

#include <gtest/gtest.h>

#include "support/overlay/overlay_test.h"
#include "support/stun/stun_server.h"
#include "support/wait.h"

namespace test {
namespace {

// A UDP port on which nobody ever answers.
class SilentPort {
 public:
  SilentPort() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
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

class DirectPath : public OverlayTest {
 protected:
  testing::AssertionResult StartAppServer(uint16_t stun_port) {
    return OverlayTest::StartAppServer({"--stun=" + Address(stun_port)});
  }

  void StartDevice(uint16_t stun_port, std::vector<std::string> more = {}) {
    more.push_back("--stun=" + Address(stun_port));
    OverlayTest::StartDevice(std::move(more));
  }

  ChildProcess& device() { return Process(kDevice); }
};

TEST_F(DirectPath, CarriesAStreamAcrossTheSwitchIntact) {
  StunServer stun;
  ASSERT_TRUE(stun.WaitUntilServing());
  ASSERT_TRUE(StartGateways());
  ASSERT_TRUE(StartAppServer(stun.port()));
  // With a line for each packet that takes the direct path.
  WriteFile(File("debug.params"), "param.NAT_HOLE:Debug=1\n");
  StartDevice(stun.port(), {"--parameters=" + File("debug.params")});

  ASSERT_TRUE(DeviceSays("layer 2 up")) << device().Output();
  ASSERT_TRUE(DeviceSays("direct path up")) << device().Output();
  // Both sides then send directly, the device once the server's test has succeeded too.
  ASSERT_TRUE(LogSays("server.log", "EnableSocketTx"));
  ASSERT_TRUE(LogSays("device.log", "EnableSocketTx"));
  // What was under way at the switch has arrived after a round; from then on the relay sees none.
  EXPECT_TRUE(MoreRoundsPass(1)) << device().Output();
  const std::optional<uint64_t> routed = RelayRouted();
  ASSERT_TRUE(routed) << Output(kRelay);
  EXPECT_GT(*routed, 0u);
  EXPECT_TRUE(MoreRoundsPass(3)) << device().Output();
  EXPECT_EQ(RelayRouted(), routed);
  const std::string server_log = ReadFile(File("server.log"));
  EXPECT_EQ(Count(server_log, "received MsgNATCheckReq type=1"), 1);
  EXPECT_EQ(Count(server_log, "start StartNATHoleTest"), 1);
  EXPECT_EQ(Count(server_log, "success= 1"), 1);
  EXPECT_EQ(Count(server_log, "tran_id="), 1);
  EXPECT_EQ(Count(device().Output(), "no direct path"), 0);
  // Each message has its length.
  const std::string device_log = ReadFile(File("device.log"));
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

  device().Signal(SIGUSR2);
  EXPECT_EQ(device().Wait(), 0);
}

TEST_F(DirectPath, GoesBackToTheGatewaysAndDirectAgainAfterARestart) {
  StunServer stun;
  ASSERT_TRUE(stun.WaitUntilServing());
  ASSERT_TRUE(StartGateways());
  ASSERT_TRUE(StartAppServer(stun.port()));
  StartDevice(stun.port());
  ASSERT_TRUE(LogSays("device.log", "EnableSocketTx")) << device().Output();
  EXPECT_TRUE(MoreRoundsPass(1)) << device().Output();
  const std::optional<uint64_t> direct = RelayRouted();
  ASSERT_TRUE(direct) << Output(kRelay);

  device().Signal(SIGUSR1);
  ASSERT_TRUE(DeviceSays("direct path stopped")) << device().Output();
  // The app server hears of it through the gateways, and stops sending directly.
  ASSERT_TRUE(LogSays("server.log", "SendStopLayerOneByPassReq"));
  EXPECT_TRUE(MoreRoundsPass(2)) << device().Output();
  const std::optional<uint64_t> relayed = RelayRouted();
  ASSERT_TRUE(relayed) << Output(kRelay);
  EXPECT_GT(*relayed, *direct);
  EXPECT_EQ(Count(ReadFile(File("server.log")), "tran_id="), 1);

  // After the restart alarm, a new cycle.
  ASSERT_TRUE(DeviceSays("direct path up", 2)) << device().Output();
  // Both sides send directly again, the app server once its own new test has succeeded too.
  for (const char* log : {"device.log", "server.log"}) {
    ASSERT_TRUE(
        WaitUntil([&] { return Count(ReadFile(File(log)), "EnableSocketTx") == 2; }, kSlowPatience))
        << log;
  }
  EXPECT_TRUE(MoreRoundsPass(1)) << device().Output();
  const std::optional<uint64_t> direct_again = RelayRouted();
  ASSERT_TRUE(direct_again) << Output(kRelay);
  EXPECT_TRUE(MoreRoundsPass(3)) << device().Output();
  EXPECT_EQ(RelayRouted(), direct_again);
  EXPECT_TRUE(WaitUntil([&] { return Count(ReadFile(File("server.log")), "tran_id=") == 2; }));

  device().Signal(SIGUSR2);
  EXPECT_EQ(device().Wait(), 0);
}

TEST_F(DirectPath, StaysOnTheGatewaysWithASilentStunServer) {
  const SilentPort stun;
  ASSERT_TRUE(StartGateways());
  ASSERT_TRUE(StartAppServer(stun.port()));
  StartDevice(stun.port());

  ASSERT_TRUE(DeviceSays("layer 2 up")) << device().Output();
  // Four detections of six seconds each.
  ASSERT_TRUE(DeviceSays("no direct path")) << device().Output();
  EXPECT_TRUE(MoreRoundsPass(2)) << device().Output();
  EXPECT_EQ(Count(ReadFile(File("server.log")), "received MsgNATCheckReq"), 0);
  EXPECT_EQ(Count(ReadFile(File("device.log")), "EnableSocketTx"), 0);

  device().Signal(SIGUSR2);
  EXPECT_EQ(device().Wait(), 0);
}

}  // namespace
}  // namespace test
