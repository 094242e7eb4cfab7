// What a device hears in answer to its hello, and what the relay hears of it.

#include <algorithm>
#include <string>
#include <vector>

#include "support/gateway/gateway_test.h"

namespace test {
namespace {

constexpr uint32_t kAlice = 0x105;
constexpr uint32_t kBob = 0x206;
constexpr uint32_t kCarol = 0x308;

class HelloAnswers : public GatewayTest {
 protected:
  // Relay answers are kept for as long as a slow build may need to reach the hello. The stories
  // read the lines of hellos that are refused, which draw on the strangers' budget.
  void SetUp() override {
    ASSERT_TRUE(StartGateway(
        {.parameters = {{"system:host_answer_hold_ms", "600000"}, kUnbudgetedStrangerLines}}));
  }

  TestDevice& Known(uint32_t host, HelloChanges hello = {}, uint32_t word = 0) {
    return AddKnownDevice(
        {.host = host, .word = word, .keys = KeysOfHost(host), .hello = std::move(hello)});
  }

  void SetHostState(uint32_t host, uint32_t state) {
    RelayHost record = relay_.Host(host);
    record.state = state;
    relay_.SetHost(host, record);
  }

  // The types of the relay's messages about `host` other than data and hops, oldest first.
  std::vector<int> RequestsAbout(uint32_t host) const {
    constexpr uint8_t kReports[] = {relay_type::kStream, relay_type::kDatagram,
                                    relay_type::kControl, relay_type::kSendHop,
                                    relay_type::kReceiveHop};
    std::vector<int> types;
    for (const RelayMessage& message : relay_.Received()) {
      if (message.host() == host && !std::ranges::count(kReports, message.type())) {
        types.push_back(message.type());
      }
    }
    return types;
  }

  testing::AssertionResult LogShows(const std::string& text) {
    return Await([&] { return gateway_.Log().find(text) != std::string::npos; }) << " for " << text;
  }
};

TEST_F(HelloAnswers, AnAcceptedHostIsQueriedThenRegisteredAndGetsTheReserveBitsItAskedFor) {
  const struct {
    uint32_t host;
    const char* option;
    uint8_t bits;
  } kCases[] = {{0x1001, "511", 0xC0}, {0x1002, "63", 0x00}, {0x1003, "128", 0x80}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.option);
    TestDevice& device = Known(c.host, {{hello_option::kReserveBits, c.option}});
    ASSERT_TRUE(Connect(device));
    EXPECT_EQ(device.answer()->first_byte & 0xC0, c.bits);
    EXPECT_EQ(RequestsAbout(c.host), (std::vector<int>{relay_type::kQuery, relay_type::kRegister}));
  }
}

TEST_F(HelloAnswers, TheFirstPacketMustFollowTheRelaysReceiveHopAndTheAnswerItsSendHop) {
  TestDevice& alice = AddKnownDevice({.host = kAlice, .hop = 200'000, .keys = KeysOfHost(kAlice)});
  RelayHost record = relay_.Host(kAlice);
  record.receive_hop = 400'000;
  record.send_hop = 600'000;
  relay_.SetHost(kAlice, record);

  alice.Connect();
  ASSERT_TRUE(LogShows("reason=10009"));
  EXPECT_FALSE(alice.answer());
  EXPECT_EQ(relay_.Count(relay_type::kRegister, kAlice), 0u);

  // Her next hop.
  ASSERT_TRUE(Connect(alice));
  EXPECT_EQ(alice.answer()->packet_number, 600'001u);
}

TEST_F(HelloAnswers, EachRejectionCarriesItsCauseUnderTheHostsKeyAndRegistersNothing) {
  const struct {
    uint32_t host;
    uint32_t state;
    HelloChanges hello;
    uint32_t cause;
  } kCases[] = {
      {0x2001, 2, {}, 10008},
      {0x2002, 3, {}, 10015},
      {0x2003, 0, {{hello_option::kAuthData, "00112233445566778899aabbccddeeff"}}, 10010},
      {0x2004, 0, {{hello_option::kHostId, std::nullopt}}, 10010},
      // The host id check comes before the verdict on the host.
      {0x2005, 2, {{hello_option::kHostId, std::nullopt}}, 10010},
      {0x2006, 3, {{hello_option::kHostId, std::to_string(0x2001)}}, 10010},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.host);
    TestDevice& device = Known(c.host, c.hello);
    SetHostState(c.host, c.state);
    device.Connect();
    // The device opens nothing that is not sealed with its transport key.
    ASSERT_TRUE(AwaitAnswer(device));
    EXPECT_FALSE(device.answer()->accepted);
    EXPECT_EQ(device.answer()->cause, c.cause);
  }
  // A host that comes later is registered, and so would any rejected one have been by now.
  ASSERT_TRUE(Connect(Known(kAlice)));
  for (const auto& c : kCases) {
    EXPECT_EQ(RequestsAbout(c.host).front(), relay_type::kQuery) << c.host;
    EXPECT_EQ(relay_.Count(relay_type::kRegister, c.host), 0u) << c.host;
  }
}

TEST_F(HelloAnswers, NeitherAForgedFirstPacketNorAnotherHostsHelloTouchesAConnectedHost) {
  TestDevice& bob = Known(kBob);
  TestDevice& carol = Known(kCarol);
  // Signed correctly, with Alice's own keys.
  TestDevice& alice =
      Known(kAlice, {{hello_option::kResume, "1"}, {hello_option::kHostId, std::to_string(kBob)}});
  ASSERT_TRUE(Connect(bob));
  ASSERT_TRUE(Connect(carol));
  relay_.ClearReceived();

  DeviceSocket stranger(loop_);
  stranger.Send(gateway_.port(), ForgedFirstPacket(uint64_t{kBob} << 32 | 99, 400'001));
  alice.Connect();
  ASSERT_TRUE(AwaitAnswer(alice));
  EXPECT_EQ(alice.answer()->cause, 10010u);
  ASSERT_TRUE(AwaitAtRelay(relay_type::kQuery, kAlice));

  Traffic traffic;
  traffic.AddFlowsBetween(bob, carol);
  traffic.Send(20);
  ASSERT_TRUE(Carry(traffic));
  EXPECT_TRUE(bob.connected());
  EXPECT_EQ(RequestsAbout(kBob), std::vector<int>{});
  EXPECT_EQ(relay_.Count(relay_type::kRegister, kAlice), 0u);
}

TEST_F(HelloAnswers, AForgedFirstPacketStoresNoHopAndGivesWayToTheRealHost) {
  constexpr uint64_t kHugeHop = 200'000ull * 1'000'000'000 + 1;
  const uint64_t forged_id = uint64_t{kAlice} << 32 | 99;
  TestDevice& alice = Known(kAlice, {}, /*word=*/7);
  DeviceSocket stranger(loop_);
  stranger.Send(gateway_.port(), ForgedFirstPacket(forged_id, kHugeHop));
  ASSERT_TRUE(AwaitAtRelay(relay_type::kQuery, kAlice));
  ASSERT_TRUE(LogShows("ProcessRelayQueryHostResponse"));
  for (uint64_t number = kHugeHop + 1; number < kHugeHop + 20; ++number) {
    stranger.Send(gateway_.port(), ForgedFirstPacket(forged_id, number, "junk", "Q099"));
  }
  stranger.Send(gateway_.port(), ForgedFirstPacket(forged_id, kHugeHop + 20));

  // A hop stored from the forged packet would have her refused.
  ASSERT_TRUE(Connect(alice));
  for (const RelayMessage& hop : relay_.Received(relay_type::kReceiveHop)) {
    EXPECT_LT(hop.hop(), 1'000'000u) << hop.host();
  }
  // The forged connection's only: the gateway keeps the relay's answer to it, and judges her first
  // packet, and the forged ones after the answer, by it. The ones of an unknown version never reach
  // the relay.
  EXPECT_EQ(relay_.Count(relay_type::kQuery, kAlice), 1u);
}

}  // namespace
}  // namespace test
