// How the gateway keeps the relay's receive hop of a host ahead of the host's packets.

#include <vector>

#include "net/quic/connection/packet_number_hop.h"
#include "net/quic/connection/quic_connection.h"
#include "support/gateway/gateway_test.h"

namespace test {
namespace {

constexpr uint32_t kAlice = 0x105;

TEST(ReceiveHop, StaysAHundredThousandAheadAndMovesInWholeSteps) {
  const struct {
    uint64_t last, hop, next;
  } kCases[] = {{5, 0, 200'000},
                {100'000, 200'000, 200'000},
                {100'001, 200'000, 400'000},
                {700'000, 200'000, 800'000},
                {300'000, 400'000, 400'000},
                {300'001, 400'000, 600'000},
                {200'000'000'000'000, 0, 200'000'000'200'000}};
  for (const auto& c : kCases) EXPECT_EQ(net::HopAheadOf(c.last, c.hop), c.next) << c.last;
}

class ReceiveHops : public GatewayTest {
 protected:
  std::vector<uint64_t> Reported() const {
    std::vector<uint64_t> hops;
    for (const RelayMessage& message : relay_.Received(relay_type::kReceiveHop)) {
      if (message.host() == kAlice) hops.push_back(message.hop());
    }
    return hops;
  }

  testing::AssertionResult Notify(TestDevice& device) {
    const size_t notifications = relay_.Count(relay_type::kNotify, kAlice);
    device.SendControl(0, 0x51, LittleEndian(kAlice) + LittleEndian(0) + LittleEndian(12));
    return Await([&] {
      return device.Delivered(stream_id::kControl) &&
             relay_.Count(relay_type::kNotify, kAlice) > notifications;
    });
  }
};

// The gateway takes no jump of 5,000 packets or more, so the lead itself is shown above.
TEST_F(ReceiveHops, EachConnectionRaisesTheHopOnceItsHelloIsAccepted) {
  ASSERT_TRUE(StartGateway());
  TestDevice& alice = AddKnownDevice({.host = kAlice, .hop = 200'000, .keys = KeysOfHost(kAlice)});
  ASSERT_TRUE(Connect(alice));
  ASSERT_TRUE(Await([&] { return !Reported().empty(); }));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(Notify(alice));
  EXPECT_EQ(Reported(), std::vector<uint64_t>{400'000});

  // She returns at the next hop, which the relay now holds.
  ASSERT_TRUE(Connect(alice));
  EXPECT_EQ(alice.answer()->packet_number % 200'000, 1u);
  ASSERT_TRUE(Await([&] { return Reported().size() == 2; }));
  ASSERT_TRUE(Notify(alice));
  EXPECT_EQ(Reported(), (std::vector<uint64_t>{400'000, 600'000}));
  EXPECT_EQ(relay_.Host(kAlice).receive_hop, 600'000u);
}

}  // namespace
}  // namespace test
