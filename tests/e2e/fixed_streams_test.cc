// A host uses its fixed streams in ways that the gateway must take in its stride.

#include "support/gateway/gateway_test.h"
#include "support/hex.h"

namespace test {
namespace {

constexpr uint32_t kAlice = 0x105;
constexpr uint32_t kBob = 0x206;

class FixedStreams : public GatewayTest {
 protected:
  void SetUp() override {
    relay_.SetRecordData(false);
    ASSERT_TRUE(StartGateway());
  }

  testing::AssertionResult ExchangeRecords() {
    Traffic traffic;
    traffic.AddFlowsBetween(alice_, bob_);
    traffic.Send(20);
    return Carry(traffic);
  }

  TestDevice& alice_ = AddKnownDevice({.host = kAlice, .word = 7, .keys = KeysOfHost(kAlice)});
  TestDevice& bob_ = AddKnownDevice({.host = kBob, .keys = KeysOfHost(kBob)});
};

TEST_F(FixedStreams, EachMayBeResetAndStrayDataIsLeftAlone) {
  ASSERT_TRUE(Connect(bob_));
  for (uint32_t stream = 2; stream <= 10; ++stream) {
    SCOPED_TRACE(stream);
    alice_.ChangePort();
    ASSERT_TRUE(Connect(alice_));
    ASSERT_TRUE(ExchangeRecords());
    for (const uint32_t stray : {5u, 6u, 300u}) alice_.Write(stray, "stray data");
    alice_.Reset(stream);

    // The gateway goes on writing Bob's records into whichever of Alice's streams are left.
    Traffic to_alice;
    for (const uint32_t kind :
         {stream_id::kStreamUp, stream_id::kDatagramUp, stream_id::kControl}) {
      to_alice.AddFlow(bob_, alice_, kind);
    }
    to_alice.Send(20);
    ASSERT_TRUE(Carry(to_alice, [&] { return to_alice.AllAtGateway(); }));
  }
  alice_.ChangePort();
  ASSERT_TRUE(Connect(alice_));
  EXPECT_TRUE(ExchangeRecords());
}

TEST_F(FixedStreams, AHostsMultiHostRequestIsAnsweredOnTheControlStream) {
  ASSERT_TRUE(Connect(alice_));
  alice_.SendControl(0, 0x42, FromHex("05010000 02000000 01020300 00000000"));
  const std::string answer = FromHex("1100 00000000 05010000 43 05010000 00000000");
  ASSERT_TRUE(Await([&] { return alice_.Received(stream_id::kControl).size() >= answer.size(); }));
  EXPECT_EQ(ToHex(alice_.Received(stream_id::kControl)), ToHex(answer));
}

// Only layer-2 connections know of direct paths.
TEST_F(FixedStreams, BypassRequestsOfEveryRightLengthGoUnansweredOnTheGatewaysOwnLayer) {
  ASSERT_TRUE(Connect(alice_));
  ASSERT_TRUE(Connect(bob_));
  const std::pair<uint8_t, size_t> kRequests[] = {{10, 48}, {12, 8}, {14, 4}, {15, 4}};
  for (const auto& [type, size] : kRequests) alice_.SendTransfer(type, std::string(size, '\1'));
  ASSERT_TRUE(Await([&] { return alice_.Delivered(stream_id::kTransfer); }));
  ASSERT_TRUE(ExchangeRecords());
  EXPECT_TRUE(alice_.transfers_received().empty());
}

}  // namespace
}  // namespace test
