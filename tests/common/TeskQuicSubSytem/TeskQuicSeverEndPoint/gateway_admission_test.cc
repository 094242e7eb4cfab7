// Devices that are refused, that claim what is not theirs, or that the relay turns away, against
// the real gateway.

#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/gateway/gateway_test.h"
#include "support/hex.h"
#include "support/paths.h"

namespace test {
namespace {

constexpr uint32_t kAlice = 0x105;
constexpr uint32_t kBob = 0x206;
constexpr uint32_t kCarol = 0x307;
constexpr uint8_t kAddMultiHostRequest = 66;

// What a relay hears about a host besides the data addressed to it.
size_t RequestsAbout(const ScriptedRelay& relay, uint32_t host) {
  size_t count = 0;
  for (const uint8_t type :
       {relay_type::kQuery, relay_type::kRegister, relay_type::kUnregister, relay_type::kSendHop,
        relay_type::kReceiveHop, relay_type::kAddKey, relay_type::kSetKey}) {
    count += relay.Count(type, host);
  }
  return count;
}

class Admission : public GatewayTest {
 protected:
  // The stories wait for the removal of connections, whose lines draw on the strangers' budget.
  void SetUp() override { ASSERT_TRUE(StartGateway({.parameters = {kUnbudgetedStrangerLines}})); }

  TestDevice& Known(uint32_t host, uint32_t word = 0, HelloChanges hello = {}) {
    return AddKnownDevice(
        {.host = host, .word = word, .keys = KeysOfHost(host), .hello = std::move(hello)});
  }

  // Once the gateway has removed the device's connection, it will say nothing more of it.
  testing::AssertionResult AwaitRemoval(const TestDevice& device) {
    const std::string line =
        "RemoveClient id=" + std::to_string(device.connection_id()) + " on layer 1";
    return Await([&] { return gateway_.Log().find(line) != std::string::npos; }) << " (removal)";
  }

  // Sends one hello from a client in another language, and returns what it read in the answer.
  std::string HelloFromScript(uint32_t host, RelayHost record,
                              const std::vector<std::string>& changes = {}) {
    const DeviceKeys keys = KeysOfHost(host);
    record.transport_key = record.old_transport_key = keys.transport;
    record.auth_key = record.old_auth_key = keys.auth;
    relay_.SetHost(host, record);
    std::vector<std::string> command = {
        "/usr/bin/python3",
        SourcePath("tests/common/TeskQuicSubSytem/TeskQuicSeverEndPoint/hello_client.py"),
        std::to_string(gateway_.port()),
        std::to_string(host),
        ToHex(keys.transport),
        ToHex(keys.auth),
        std::to_string(record.receive_hop),
        std::to_string(std::max<uint64_t>(record.send_hop, 400'000))};
    command.insert(command.end(), changes.begin(), changes.end());
    ChildProcess client(command);
    EXPECT_EQ(client.Wait(), 0) << client.Output();
    return client.Output();
  }

  DeviceSocket stranger_{loop_};
};

TEST_F(Admission, NobodyTakesTheIdOfAConnectedHost) {
  TestDevice& bob = Known(kBob);
  TestDevice& carol = Known(kCarol);
  ASSERT_TRUE(Connect(bob));
  ASSERT_TRUE(Connect(carol));
  // Bob's and Carol's own connections move their hops at the relay, and those reports may arrive
  // after the answers have reached the devices. Only what arrives after them counts against the
  // others.
  for (const TestDevice* device : {&bob, &carol}) {
    ASSERT_TRUE(AwaitAtRelay(relay_type::kSendHop, device->host()));
    ASSERT_TRUE(AwaitAtRelay(relay_type::kReceiveHop, device->host()));
  }
  relay_.ClearReceived();

  // One forges Bob's first packet under another lower word, and Alice signs a hello as Bob with
  // her own keys, on a resume as every device sends it.
  stranger_.Send(gateway_.port(), ForgedFirstPacket(uint64_t{kBob} << 32 | 9, 1));
  TestDevice& alice = Known(kAlice, 0, {{hello_option::kHostId, std::to_string(kBob)}});
  alice.Connect();
  ASSERT_TRUE(AwaitAnswer(alice));
  EXPECT_FALSE(alice.answer()->accepted);
  EXPECT_EQ(alice.answer()->cause, 10010u);

  Traffic traffic;
  traffic.AddFlowsBetween(bob, carol);
  traffic.Send(30);
  ASSERT_TRUE(Carry(traffic));
  EXPECT_TRUE(bob.connected());
  EXPECT_EQ(RequestsAbout(relay_, kBob), 0u);
  EXPECT_EQ(relay_.Count(relay_type::kRegister), 0u);
}

TEST_F(Admission, EachRejectionReachesTheDeviceAndRegistersNothing) {
  struct Case {
    uint32_t host;
    uint32_t state;
    HelloChanges hello;
    uint32_t cause;
    bool signed_answer;
  };
  const Case kCases[] = {
      {0x111, 2, {}, 10008, true},
      {0x112, 3, {}, 10015, true},
      {0x113, 0, {{hello_option::kAuthData, std::string(64, '0')}}, 10010, false},
      {0x114, 0, {{hello_option::kHostId, std::nullopt}}, 10010, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.host);
    TestDevice& device = Known(c.host, 0, c.hello);
    RelayHost record = relay_.Host(c.host);
    record.state = c.state;
    relay_.SetHost(c.host, record);

    device.Connect();
    ASSERT_TRUE(AwaitAnswer(device));
    EXPECT_FALSE(device.answer()->accepted);
    EXPECT_EQ(device.answer()->cause, c.cause);
    EXPECT_EQ(device.answer()->authentic, c.signed_answer);
    ASSERT_TRUE(AwaitRemoval(device));
    EXPECT_EQ(relay_.Count(relay_type::kRegister, c.host), 0u);
  }
}

TEST_F(Admission, TheAnswerCarriesTheReserveBitsThatTheHelloAskedFor) {
  TestDevice& alice = Known(kAlice, 0, {{hello_option::kReserveBits, "511"}});
  ASSERT_TRUE(Connect(alice));
  EXPECT_EQ(alice.answer()->first_byte & 0xC0, 0xC0);
}

TEST_F(Admission, ARefusedRegistrationCarriesNoFramesToTheRelay) {
  TestDevice& alice = Known(kAlice, 7);
  TestDevice& bob = Known(kBob);
  relay_.Refuse(relay_type::kRegister);
  ASSERT_TRUE(Connect(alice));
  relay_.Release(relay_type::kRegister);
  ASSERT_TRUE(Connect(bob));

  alice.SendFrame(stream_id::kStreamUp, LayerTwoPacket(kBob, kAlice, "refused"));
  alice.SendFrame(stream_id::kDatagramUp, LayerTwoPacket(kBob, kAlice, "refused"));
  ASSERT_TRUE(Await([&] {
    return alice.Delivered(stream_id::kStreamUp) && alice.Delivered(stream_id::kDatagramUp);
  }));
  // Bob's frame leaves after Alice's were taken, and is forwarded.
  bob.SendFrame(stream_id::kStreamUp, LayerTwoPacket(kAlice, kBob, "admitted"));
  ASSERT_TRUE(AwaitAtRelay(relay_type::kStream, kAlice));
  EXPECT_EQ(relay_.Count(relay_type::kStream, kBob), 0u);
  EXPECT_EQ(relay_.Count(relay_type::kDatagram, kBob), 0u);
}

TEST_F(Admission, TheRelaysShutdownEndsAConnectionWithAnyLowerWordWithoutAnUnregistration) {
  TestDevice& alice = Known(kAlice, 7);
  ASSERT_TRUE(Connect(alice));
  relay_.Send(RelayShutdown(kAlice));
  ASSERT_TRUE(AwaitAtRelay(relay_type::kShutdownAnswer, kAlice));
  ASSERT_TRUE(AwaitRemoval(alice));
  EXPECT_EQ(relay_.Count(relay_type::kUnregister, kAlice), 0u);

  // The host may come back.
  ASSERT_TRUE(Connect(alice));
}

TEST_F(Admission, AMultiHostPlanIsAnsweredOnTheControlStream) {
  TestDevice& alice = Known(kAlice);
  ASSERT_TRUE(Connect(alice));
  // Master 0x105 with one downlink slave. Another host's plan gets no answer.
  alice.SendControl(0, kAddMultiHostRequest, FromHex("06020000 01000000 01020000 00000000"));
  alice.SendControl(0, kAddMultiHostRequest, FromHex("05010000 01000000 01020000 00000000"));
  ASSERT_TRUE(Await([&] { return alice.Received(stream_id::kControl).size() >= 19; }));
  EXPECT_EQ(ToHex(alice.Received(stream_id::kControl)),
            "1100"
            "00000000"
            "05010000"
            "43"
            "05010000"
            "00000000");
}

}  // namespace
}  // namespace test

namespace test {
namespace {

using testing::HasSubstr;

TEST_F(Admission, AClientWrittenFromTheWireFormatsAloneOpensEveryAnswer) {
  const std::string accepted =
      HelloFromScript(kAlice, {.send_hop = 600'000, .receive_hop = 0}, {"18=511"});
  EXPECT_THAT(accepted, HasSubstr("tag=SHLO cause=0 signed=1 reserve_bits=0xc0"));
  ASSERT_TRUE(AwaitAtRelay(relay_type::kRegister, kAlice));
  std::vector<uint8_t> types;
  for (const RelayMessage& message : relay_.Received()) {
    const bool admission =
        message.type() == relay_type::kQuery || message.type() == relay_type::kRegister;
    if (admission && message.host() == kAlice) types.push_back(message.type());
  }
  EXPECT_THAT(types, testing::ElementsAre(relay_type::kQuery, relay_type::kRegister));

  const struct {
    uint32_t host;
    uint32_t state;
    const char* change;
    const char* answer;
  } kRejections[] = {
      {0x111, 2, "17=1", "tag=REJ cause=10008 signed=1"},
      {0x112, 3, "17=1", "tag=REJ cause=10015 signed=1"},
      {0x113, 0, "8=00", "tag=REJ cause=10010 signed=0"},
      {0x114, 0, "3=", "tag=REJ cause=10010 signed=0"},
  };
  for (const auto& c : kRejections) {
    EXPECT_THAT(HelloFromScript(c.host, {.state = c.state, .receive_hop = 200'000}, {c.change}),
                HasSubstr(c.answer))
        << c.host;
  }
  EXPECT_EQ(relay_.Count(relay_type::kRegister), 1u);
}

}  // namespace
}  // namespace test
