// A device rotates its keys with the gateway while the relay records, withholds or refuses them.

#include <gmock/gmock.h>

#include <chrono>
#include <utility>

#include "support/gateway/gateway_test.h"

namespace test {
namespace {

using std::chrono::steady_clock;
using testing::ElementsAre;
using testing::Pair;

constexpr uint32_t kAlice = 0x105;
constexpr uint32_t kBob = 0x206;

// A key may outlive its rotation by 20 seconds, and the gateway waits 20 more than the device.
constexpr auto kRotationDeadline = std::chrono::seconds(40);
constexpr auto kDeadlinePatience = kRotationDeadline + std::chrono::seconds(30);

std::vector<std::pair<int, size_t>> TypesAndSizes(const std::vector<TransferMessage>& messages) {
  std::vector<std::pair<int, size_t>> result;
  for (const TransferMessage& message : messages) {
    result.emplace_back(message.type, message.payload.size());
  }
  return result;
}

// The key messages about one host, in the order the relay received them.
std::vector<RelayMessage> KeyMessages(const ScriptedRelay& relay, uint32_t host) {
  std::vector<RelayMessage> messages;
  for (const RelayMessage& message : relay.Received()) {
    if ((message.type() == relay_type::kAddKey || message.type() == relay_type::kSetKey) &&
        message.host() == host) {
      messages.push_back(message);
    }
  }
  return messages;
}

class KeyRotation : public GatewayTest {
 protected:
  void SetUp() override {
    relay_.SetRecordData(false);
    ASSERT_TRUE(StartGateway());
    ASSERT_TRUE(Connect(alice_));
    ASSERT_TRUE(Connect(bob_));
  }

  // Moves records both ways between the two, so that each side opens what the other now sends.
  testing::AssertionResult ExchangeRecords(size_t records = 30) {
    Traffic traffic;
    traffic.AddFlowsBetween(alice_, bob_);
    traffic.Send(records);
    return Carry(traffic);
  }

  testing::AssertionResult AwaitInLog(const std::string& text,
                                      std::chrono::milliseconds limit = kPatience) {
    return Await([&] { return gateway_.Log().find(text) != std::string::npos; }, limit)
           << " (\"" << text << "\" in the gateway's log)";
  }

  // Seconds since `start`, when `condition` first holds.
  std::optional<double> SecondsUntil(steady_clock::time_point start,
                                     const std::function<bool()>& condition) {
    if (!Await(condition, kDeadlinePatience)) return std::nullopt;
    return std::chrono::duration<double>(steady_clock::now() - start).count();
  }

  TestDevice& alice_ = AddKnownDevice({.host = kAlice, .word = 7, .keys = KeysOfHost(kAlice)});
  TestDevice& bob_ = AddKnownDevice({.host = kBob, .suite = 3, .keys = KeysOfHost(kBob)});
};

TEST_F(KeyRotation, UnderTrafficPassesItsFiveMessagesAndTheDeviceReturnsWithTheNewKeys) {
  Traffic traffic;
  traffic.AddFlowsBetween(alice_, bob_);
  traffic.Send(100);
  alice_.RotateKeys();
  ASSERT_TRUE(Carry(traffic, [&] { return relay_.Count(relay_type::kSetKey, kAlice) == 1; }));
  traffic.Send(100);
  ASSERT_TRUE(Carry(traffic));

  // The device's request, ping and saved-key indication, and the gateway's response and ping.
  const test::KeyRotation& rotation = *alice_.rotation();
  EXPECT_EQ(rotation.Request().size(), 292u);
  EXPECT_EQ(rotation.Ping().size(), 40u);
  EXPECT_THAT(TypesAndSizes(alice_.transfers_received()), ElementsAre(Pair(3, 260), Pair(1, 40)));
  EXPECT_EQ(alice_.completed_rotations(), 1);

  const DeviceKeys& keys = alice_.options().keys;
  ASSERT_NE(keys, KeysOfHost(kAlice));
  const std::vector<RelayMessage> at_relay = KeyMessages(relay_, kAlice);
  ASSERT_EQ(at_relay.size(), 2u);
  EXPECT_EQ(at_relay[0].type(), relay_type::kAddKey);
  EXPECT_EQ(at_relay[0].bytes.size(), 180u);
  EXPECT_EQ(at_relay[0].bytes.substr(140),
            RelayWord(16) + RelayWord(16) + keys.transport + keys.auth);
  EXPECT_EQ(at_relay[1].type(), relay_type::kSetKey);
  EXPECT_EQ(relay_.Count(relay_type::kAddKey), 1u);

  alice_.Close();
  ASSERT_TRUE(AwaitAtRelay(relay_type::kUnregister, kAlice));
  ASSERT_TRUE(Connect(alice_));
  EXPECT_TRUE(ExchangeRecords());
  EXPECT_EQ(relay_.Count(relay_type::kSetKey), 1u);
}

TEST_F(KeyRotation, TheGatewaySwitchesOnlyOnceTheRelayHasAcceptedTheNewKeys) {
  relay_.Hold(relay_type::kAddKey);
  alice_.RotateKeys();
  ASSERT_TRUE(Await([&] { return alice_.rotation()->new_keys.has_value(); }));
  // The device now sends under the new key, and the gateway has opened it.
  ASSERT_TRUE(ExchangeRecords());
  ASSERT_TRUE(AwaitInLog(" recv KE_EVT_ALTERNATIVE_KEY_SUCCEED."));

  // An answer to some other request is no answer.
  const RelayMessage request = relay_.Received(relay_type::kAddKey).back();
  relay_.Send(RelayFrame(relay_type::kAddKeyAnswer,
                         RelayWord(kAlice) + RelayWord(request.Word(8) + 1) + RelayWord(0)));
  ASSERT_TRUE(AwaitInLog("add new key response transaction_id mismatch, drop it!"));
  ASSERT_TRUE(ExchangeRecords());
  EXPECT_EQ(alice_.completed_rotations(), 0);
  EXPECT_THAT(TypesAndSizes(alice_.transfers_received()), ElementsAre(Pair(3, 260)));

  relay_.Release(relay_type::kAddKey);
  ASSERT_TRUE(Await([&] { return alice_.completed_rotations() == 1; }));
  ASSERT_TRUE(AwaitAtRelay(relay_type::kSetKey, kAlice));
  ASSERT_TRUE(ExchangeRecords());
  EXPECT_THAT(TypesAndSizes(alice_.transfers_received()), ElementsAre(Pair(3, 260), Pair(1, 40)));
  EXPECT_EQ(relay_.Count(relay_type::kSetKey), 1u);
}

TEST_F(KeyRotation, AHelloUnderUnconfirmedNewKeysConfirmsThemOnce) {
  alice_.options().follows_rotation = false;
  alice_.RotateKeys();
  ASSERT_TRUE(Await([&] { return alice_.rotation()->new_keys.has_value(); }));
  alice_.options().keys = *alice_.rotation()->new_keys;
  alice_.Close();
  ASSERT_TRUE(Connect(alice_));
  ASSERT_TRUE(AwaitAtRelay(relay_type::kSetKey, kAlice));

  ASSERT_TRUE(ExchangeRecords());
  alice_.Close();
  ASSERT_TRUE(Connect(alice_));
  ASSERT_TRUE(ExchangeRecords());
  EXPECT_EQ(relay_.Count(relay_type::kSetKey), 1u);
  EXPECT_EQ(relay_.Host(kAlice).old_transport_key, alice_.options().keys.transport);
}

// Both wait for a deadline, side by side: Alice's rotation, which the relay refuses, and the short
// life that a roll-back gives Bob's old keys.
TEST_F(KeyRotation, ARefusedRotationEndsAtItsDeadlineAndARolledBackKeyExpiresSoon) {
  bob_.options().follows_rotation = false;
  bob_.RotateKeys();
  ASSERT_TRUE(AwaitAtRelay(relay_type::kAddKey, kBob));
  ASSERT_TRUE(Await([&] { return bob_.rotation()->new_keys.has_value(); }));
  bob_.Close();
  bob_.options().follows_rotation = true;
  const steady_clock::time_point bob_rolled_back = steady_clock::now();
  ASSERT_TRUE(Connect(bob_));
  ASSERT_TRUE(AwaitInLog(" rollback to old_transport_key!"));

  relay_.Refuse(relay_type::kAddKey);
  const steady_clock::time_point alice_asked = steady_clock::now();
  alice_.RotateKeys();
  ASSERT_TRUE(AwaitInLog(" Add new key failed in relay!"));
  relay_.Release(relay_type::kAddKey);
  ASSERT_TRUE(Await([&] { return alice_.rotation()->new_keys.has_value(); }));
  ASSERT_TRUE(ExchangeRecords());
  EXPECT_EQ(alice_.completed_rotations(), 0);

  size_t confirmations_before_expiry = 0;
  const auto bob_told = SecondsUntil(bob_rolled_back, [&] {
    const auto& messages = bob_.transfers_received();
    confirmations_before_expiry = relay_.Count(relay_type::kSetKey);
    return !messages.empty() && messages.back().type == 0;
  });
  // Neither the roll-back nor the refusal is confirmed to the relay.
  EXPECT_EQ(confirmations_before_expiry, 0u);
  const auto alice_closed =
      SecondsUntil(alice_asked, [&] { return relay_.Count(relay_type::kUnregister, kAlice) == 1; });
  ASSERT_TRUE(bob_told && alice_closed);
  const double deadline = std::chrono::duration<double>(kRotationDeadline).count();
  EXPECT_GE(*bob_told, deadline - 1);
  EXPECT_LT(*bob_told, deadline + 15);
  EXPECT_GE(*alice_closed, deadline - 1);
  EXPECT_LT(*alice_closed, deadline + 15);
  EXPECT_EQ(alice_.completed_rotations(), 0);
  EXPECT_THAT(TypesAndSizes(alice_.transfers_received()), ElementsAre(Pair(3, 260)));
  // Still waiting for the relay, the gateway gave up with a time-out (25).
  const std::string log = gateway_.Log();
  EXPECT_NE(log.find("HandleServerEventInStateWaitAlternativeKeyValidFGW connection_id = "
                     "0x10500000007 ,  recv KE_EVT_KEY_EXPIRY."),
            std::string::npos);
  EXPECT_NE(log.find("L1 host_id: 0x105 lumo_node_id_: 0x"), std::string::npos);

  // The expiry makes Bob rotate again, this time to the end.
  ASSERT_TRUE(AwaitAtRelay(relay_type::kSetKey, kBob));
  EXPECT_EQ(bob_.completed_rotations(), 1);
  EXPECT_EQ(relay_.Count(relay_type::kAddKey, kBob), 2u);
}

}  // namespace
}  // namespace test
