// What the gateway keeps for a host whose streams take nothing.

#include <string>

#include "net/quic/session/quic_session.h"
#include "net/quic/session/reliable_quic_stream.h"
#include "support/gateway/gateway_test.h"
#include "support/hex.h"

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

class RelayBacklog : public GatewayTest {
 protected:
  void SetUp() override {
    relay_.SetRecordData(false);
    ASSERT_TRUE(StartGateway({.parameters = {{"system:relay_backlog_high_water", "65536"},
                                             {"system:relay_backlog_low_water", "16384"}}}));
    ASSERT_TRUE(Connect(alice_));
  }

  TestDevice& alice_ =
      AddKnownDevice({.host = kAlice, .keys = KeysOfHost(kAlice), .windows_grow = false});
};

// Frames left in streams 3 and 7 must not shut the whole connection's window, or the host could
// not even ask the gateway anything until the relay caught up.
TEST_F(RelayBacklog, AHostWhoseFramesWaitForTheRelayStillHasItsIndicationsAnswered) {
  relay_.LimitReading(0);
  const std::string packet = LayerTwoPacket(kBob, kAlice, std::string(1300, 'x'));
  for (size_t sent = 0; sent < 24 * 1024 * 1024; sent += packet.size()) {
    alice_.SendFrame(stream_id::kStreamUp, packet);
    alice_.SendFrame(stream_id::kDatagramUp, packet);
  }
  // Until the gateway's flow control holds Alice back.
  ASSERT_TRUE(Await([&] {
    net::QuicSession& session = alice_.session();
    const auto blocked = [&](uint32_t stream) {
      return session.GetStream(stream)->flow_controller()->IsBlocked();
    };
    return gateway_.Log().find("streams wait for the relay") != std::string::npos &&
           (session.flow_controller()->IsBlocked() ||
            (blocked(stream_id::kStreamUp) && blocked(stream_id::kDatagramUp)));
  }));

  alice_.SendControl(0, 0x42, FromHex("05010000 02000000 01020300 00000000"));
  const std::string answer = FromHex("1100 00000000 05010000 43 05010000 00000000");
  ASSERT_TRUE(Await([&] { return alice_.Received(stream_id::kControl).size() >= answer.size(); }));
  EXPECT_EQ(ToHex(alice_.Received(stream_id::kControl)), ToHex(answer));
  EXPECT_GT(alice_.Unsent(stream_id::kStreamUp), 0u);
}

}  // namespace
}  // namespace test
