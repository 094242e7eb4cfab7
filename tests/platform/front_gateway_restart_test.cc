// A device and an app server, each behind its gateway, while the device's gateway dies and comes
// back: the five programs on loopback.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/paths.h"
#include "support/wait.h"

namespace test {
namespace {

constexpr char kRoundDone[] = "bytes came back unchanged";
// A dead gateway shows at the idle time-out of the device's layer 1.
constexpr std::chrono::seconds kSlowPatience{120};

// Moves on by one character after each match, so overlapping ones count too: "aa" is found twice
// in "aaa".
int Count(const std::string& text, const std::string& part) {
  int count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

std::string Address(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

class FrontGatewayRestart : public testing::Test {
 protected:
  FrontGatewayRestart() {
    WriteFile(scratch_.File("fgw.cfg"), "log_root=" + scratch_.File("log") +
                                            "\nsnmp_subagent_disabled=1\nrelay=127.0.0.1\n"
                                            "relay_port=" +
                                            std::to_string(relay_port_) + "\n");
  }

  // A sanitizer's report in any of the programs fails the story.
  void TearDown() override {
    for (const std::string& output : earlier_front_output_) {
      EXPECT_EQ(Count(output, "Sanitizer"), 0) << output;
    }
    // A program that was never started, because an earlier one failed, is an empty optional and is
    // passed over.
    for (auto* process : {&relay_, &front_, &back_, &server_, &device_}) {
      if (*process) {
        EXPECT_EQ(Count((*process)->Output(), "Sanitizer"), 0) << (*process)->Output();
      }
    }
  }

  testing::AssertionResult StartEverything() {
    // The order matters: both gateways are given the relay's port and the app server its
    // gateway's, so each of these must be listening before the next program starts.
    relay_.emplace(std::vector<std::string>{ProgramPath("fenrow-relay"),
                                            "--port=" + std::to_string(relay_port_)});
    if (!relay_->WaitForOutput("relay listening")) return Failed("relay", *relay_);
    StartFrontGateway();
    back_.emplace(std::vector<std::string>{ProgramPath("fenrow-back-gateway"),
                                           "--listen=" + Address(back_port_),
                                           "--relay=" + Address(relay_port_)});
    if (!back_->WaitForOutput("back gateway listening")) return Failed("back gateway", *back_);
    // The ids have to match the device's options below: 0x105 is the device this server admits,
    // and 0x206 the server the device asks for. Both also get the same echo port.
    server_.emplace(std::vector<std::string>{ProgramPath("fenrow-app-server"), "--host=0x206",
                                             "--devices=0x105", "--gateway=" + Address(back_port_),
                                             "--store=" + scratch_.File("server.db"),
                                             "--port=" + std::to_string(echo_port_),
                                             "--log=" + scratch_.File("server.log")},
                    Keyed());
    if (!server_->WaitForOutput("echo service listening")) return Failed("app server", *server_);
    // It repeats its echo rounds until SIGUSR2.
    device_.emplace(
        std::vector<std::string>{
            ProgramPath("fenrow-device"), "--host=0x105", "--server=0x206",
            "--gateway=" + Address(front_port_), "--store=" + scratch_.File("device.db"),
            "--port=" + std::to_string(echo_port_), "--bytes=100000", "--datagrams=2",
            "--rounds=1000000", "--patience=200", "--log=" + scratch_.File("device.log")},
        Keyed());
    return testing::AssertionSuccess();
  }

  // On the same port as before.
  void StartFrontGateway() {
    if (front_) earlier_front_output_.push_back(front_->Output());
    front_.emplace(std::vector<std::string>{ProgramPath("fenrow"),
                                            "--cfg=" + scratch_.File("fgw.cfg"), "--ip=127.0.0.1",
                                            "--port=" + std::to_string(front_port_)});
  }

  // Until `text` is in the device's output `times` times, or the device has ended.
  bool DeviceSays(const std::string& text, int times) {
    // Ending the wait when the device exits saves the full two minutes after a crash. Since that
    // also ends it without the text, the count is taken once more to decide.
    return WaitUntil([&] { return Count(device_->Output(), text) >= times || !device_->Running(); },
                     kSlowPatience) &&
           Count(device_->Output(), text) >= times;
  }

  // The app server and the device each open a store, and both get its key through the environment
  // rather than the command line.
  static ChildProcess::Options Keyed() {
    return {.environment = {"FENROW_STORE_KEY=front gateway restart test key"}};
  }

  static testing::AssertionResult Failed(const char* name, ChildProcess& process) {
    return testing::AssertionFailure() << name << " did not start:\n" << process.Output();
  }

  // Declared before the processes and so destroyed after them: their logs and stores lie in this
  // directory.
  ScratchDir scratch_;
  // The ports are picked once for the whole fixture, so a restarted gateway is found again at the
  // address the device was given.
  const uint16_t relay_port_ = FreePort();
  const uint16_t front_port_ = FreePort();
  const uint16_t back_port_ = FreePort();
  const uint16_t echo_port_ = FreePort();
  // Optional, because the programs start in StartEverything, where a failure can be reported, and
  // because a test can end one by resetting it.
  std::optional<ChildProcess> relay_, front_, back_, server_, device_;
  std::vector<std::string> earlier_front_output_;
};

TEST_F(FrontGatewayRestart, TheDeviceComesBackByItselfAndItsStreamsCarryOnIntact) {
  ASSERT_TRUE(StartEverything());
  ASSERT_TRUE(DeviceSays(kRoundDone, 1)) << device_->Output();

  // Without warning, as in a power cut.
  front_.reset();
  StartFrontGateway();
  // The new gateway is already starting, but the device's old connection is lost with the old
  // process, so the device must first notice that.
  ASSERT_TRUE(DeviceSays("layer 1 down", 1)) << device_->Output();
  // The first "layer 1 up" came from the start, so the second one proves the return.
  ASSERT_TRUE(DeviceSays("layer 1 up", 2)) << device_->Output();
  const int rounds = Count(device_->Output(), kRoundDone);
  // Two more rounds, because the first may have been under way during the outage; the second shows
  // that new work gets through as well.
  EXPECT_TRUE(DeviceSays(kRoundDone, rounds + 2)) << device_->Output();

  device_->Signal(SIGUSR2);
  // Exit status 0 means the device ended by itself after the signal and was not killed by it.
  EXPECT_EQ(device_->Wait(), 0);
}

}  // namespace
}  // namespace test
