// What the gateway keeps for a host whose streams take nothing.

#include <string>

#include "support/gateway/gateway_test.h"

namespace test {
namespace {

constexpr uint32_t kAlice = 0x105;
constexpr uint32_t kBob = 0x206;
constexpr size_t kHoldLimit = 64 * 1024;
constexpr uint8_t kIndication = 0x40;

// Fourteen bytes that tell the indications apart.
std::string Numbered(int number) {
  std::string data = std::to_string(number) + ":";
  data.resize(14, '.');
  return data;
}

class HeldData : public GatewayTest {
 protected:
  void SetUp() override {
    relay_.SetRecordData(false);
    ASSERT_TRUE(StartGateway(
        {.parameters = {{"system:relay_host_hold_limit", std::to_string(kHoldLimit)}}}));
    ASSERT_TRUE(Connect(alice_));
    ASSERT_TRUE(Connect(bob_));
  }

  // Once Bob has the indication, the gateway has dealt with everything that the relay sent before.
  testing::AssertionResult PassToBob() {
    const std::string marker = "to bob " + std::to_string(++bob_markers_);
    relay_.Send(RelayControl(kBob, kAlice, kIndication, marker));
    return Await([&] {
      for (const ControlIndication& control : bob_.TakeControls()) {
        if (control.data == marker) return true;
      }
      return false;
    });
  }

  int bob_markers_ = 0;
  TestDevice& alice_ =
      AddKnownDevice({.host = kAlice, .keys = KeysOfHost(kAlice), .windows_grow = false});
  TestDevice& bob_ = AddKnownDevice({.host = kBob, .keys = KeysOfHost(kBob)});
};

TEST_F(HeldData, AHostThatReadsNothingIsLeftAWholeOrderedPartOfAFloodOfIndications) {
  // In portions that the gateway takes one at a time, so that what it holds is what waits for
  // Alice and not what is on its way to her.
  constexpr int kFlood = 20'000;
  constexpr int kPortion = 100;
  alice_.SetReading(false);
  for (int first = 0; first < kFlood; first += kPortion) {
    std::string wire;
    for (int i = first; i < first + kPortion; ++i) {
      wire += RelayControl(kAlice, kBob, kIndication, Numbered(i));
    }
    relay_.Send(wire);
    ASSERT_TRUE(PassToBob());
  }
  EXPECT_NE(gateway_.Log().find("drop relay message type 22"), std::string::npos);

  // Each marker that arrives comes after all that the gateway kept of the flood.
  alice_.SetReading(true);
  std::vector<ControlIndication> received;
  const auto marked = [&] {
    for (ControlIndication& control : alice_.TakeControls()) received.push_back(std::move(control));
    return !received.empty() && received.back().data.starts_with("end");
  };
  for (int marker = 0; !marked() && marker < 100; ++marker) {
    relay_.Send(RelayControl(kAlice, kBob, kIndication, "end" + std::to_string(marker)));
    static_cast<void>(Await(marked, std::chrono::milliseconds(200)));
  }
  ASSERT_TRUE(marked());
  received.pop_back();

  int next = 0;
  for (const ControlIndication& control : received) {
    if (control.data.starts_with("end")) continue;
    ASSERT_EQ(control.type, kIndication);
    ASSERT_EQ(control.source, kBob);
    ASSERT_EQ(control.data.size(), 14u);
    const int number = std::stoi(control.data);
    ASSERT_GE(number, next) << "out of order";
    ASSERT_EQ(control.data, Numbered(number));
    next = number + 1;
  }
  EXPECT_GT(received.size(), 100u);
  EXPECT_LT(received.size(), kFlood / 4);
}

}  // namespace
}  // namespace test
