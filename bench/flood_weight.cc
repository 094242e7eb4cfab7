// fenrow_flood_weight [--gtest_filter=FloodWeight.<flood>]
// Floods that another host, or a relay that reads nothing, aims at one host of the gateway, and
// what each makes the gateway grow by. FENROW_GATEWAY_PROGRAM names another build's fenrow to weigh
// instead of this one's. See docs/security.md.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/gateway/gateway_test.h"

namespace test {
namespace {

constexpr uint32_t kAlice = 0x105;
constexpr uint32_t kBob = 0x206;
constexpr size_t kMiB = 1024 * 1024;

class FloodWeight : public GatewayTest {
 protected:
  void SetUp() override {
    relay_.SetRecordData(false);
    const char* const other_program = std::getenv("FENROW_GATEWAY_PROGRAM");
    ASSERT_TRUE(StartGateway({.program = other_program ? other_program : ""}));
    ASSERT_TRUE(Connect(alice_));
    ASSERT_TRUE(Connect(bob_));
    // Let the start settle before the first weighing.
    ASSERT_TRUE(PassToBob());
    before_ = gateway_.ResidentBytes();
  }

  void TearDown() override {
    const double grown = (static_cast<double>(gateway_.ResidentBytes()) - before_) / kMiB;
    std::printf("  %-60s %8.1f MiB\n",
                testing::UnitTest::GetInstance()->current_test_info()->name(), grown);
    GatewayTest::TearDown();
  }

  // Once Bob has it, the gateway has dealt with everything that the relay sent before.
  testing::AssertionResult PassToBob() {
    const std::string marker = "to bob " + std::to_string(++markers_);
    relay_.Send(RelayControl(kBob, kAlice, 0x40, marker));
    return Await([&] {
      for (const ControlIndication& control : bob_.TakeControls()) {
        if (control.data == marker) return true;
      }
      return false;
    });
  }

  // Sends the messages from the relay to Alice in portions, each once the last is dealt with.
  void FloodAlice(size_t bytes, size_t message_size, const std::string& message) {
    alice_.SetReading(false);
    const size_t portion = std::max<size_t>(1, kMiB / message_size);
    for (size_t sent = 0; sent < bytes;) {
      std::string wire;
      for (size_t i = 0; i < portion && sent < bytes; ++i, sent += message_size) wire += message;
      relay_.Send(wire);
      ASSERT_TRUE(PassToBob());
    }
  }

  TestDevice& alice_ =
      AddKnownDevice({.host = kAlice, .keys = KeysOfHost(kAlice), .windows_grow = false});
  TestDevice& bob_ = AddKnownDevice({.host = kBob, .keys = KeysOfHost(kBob)});
  size_t before_ = 0;
  int markers_ = 0;
};

TEST_F(FloodWeight, Layer2FramesOf30MiBAtAHostThatReadsNothing) {
  const std::string frame = Frame(1, LayerTwoPacket(kAlice, kBob, std::string(1300, 'x')));
  FloodAlice(30 * kMiB, frame.size(), RelayStream(kAlice, kBob, frame));
}

TEST_F(FloodWeight, IndicationsOf14BytesAnd26MiBAtAHostThatReadsNothing) {
  FloodAlice(26 * kMiB, 14, RelayControl(kAlice, kBob, 0x40, std::string(14, 'i')));
}

TEST_F(FloodWeight, Layer2FramesOf40MiBFromAHostWhileTheRelayReadsNothing) {
  relay_.LimitReading(0);
  const std::string packet = LayerTwoPacket(kBob, kAlice, std::string(1300, 'x'));
  for (size_t sent = 0; sent < 40 * kMiB; sent += packet.size()) {
    alice_.SendFrame(stream_id::kStreamUp, packet);
  }
  // Until the gateway has taken all, or takes no more.
  for (size_t unsent = alice_.Unsent(stream_id::kStreamUp); unsent > 0;) {
    static_cast<void>(Await([&] { return alice_.Unsent(stream_id::kStreamUp) < unsent; },
                            std::chrono::seconds(5)));
    const size_t now = alice_.Unsent(stream_id::kStreamUp);
    if (now == unsent) break;
    unsent = now;
  }
  std::printf("  left unsent at the device: %.1f MiB\n",
              static_cast<double>(alice_.Unsent(stream_id::kStreamUp)) / kMiB);
}

TEST_F(FloodWeight, IndicationsOf14BytesAnd26MiBFromAHostWhileTheRelayReadsNothing) {
  relay_.LimitReading(0);
  const std::string data(14, 'i');
  for (size_t sent = 0; sent < 26 * kMiB; sent += 11 + data.size()) {
    alice_.SendControl(kBob, 0x40, data);
  }
  // Until the gateway has taken all, or takes no more.
  for (size_t unsent = alice_.Unsent(stream_id::kControl); unsent > 0;) {
    static_cast<void>(Await([&] { return alice_.Unsent(stream_id::kControl) < unsent; },
                            std::chrono::seconds(5)));
    const size_t now = alice_.Unsent(stream_id::kControl);
    if (now == unsent) break;
    unsent = now;
  }
  std::printf("  left unsent at the device: %.1f MiB\n",
              static_cast<double>(alice_.Unsent(stream_id::kControl)) / kMiB);
}

}  // namespace
}  // namespace test
