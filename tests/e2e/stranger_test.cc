// A stranger who knows a host's id, which every packet of the host carries, and has no keys.

#include <chrono>
#include <utility>

#include "support/gateway/gateway_test.h"

namespace test {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kAlice = 0x105;
constexpr uint32_t kBob = 0x206;
constexpr auto kForgeryInterval = 50ms;
constexpr auto kRelayDelay = 400ms;

class Stranger : public GatewayTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(StartGateway());
    relay_.Delay(relay_type::kQuery, kRelayDelay);
  }

  // Sends Alice's first packets under ever new lower words, with junk after the header.
  void Forge() {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_forgery_) return;
    next_forgery_ = now + kForgeryInterval;
    const uint64_t id = uint64_t{kAlice} << 32 | ++forged_word_;
    stranger_.Send(gateway_.port(), ForgedFirstPacket(id, alice_.options().hop + 1,
                                                      std::string(300, static_cast<char>(id))));
  }

  testing::AssertionResult AwaitWhileForging(const std::function<bool()>& condition) {
    return Await([&] {
      Forge();
      return condition();
    });
  }

  testing::AssertionResult AwaitConnectedWhileForging() {
    return AwaitWhileForging([&] { return alice_.connected() && relay_.IsRegistered(kAlice); });
  }

  TestDevice& alice_ = AddKnownDevice({.host = kAlice, .keys = KeysOfHost(kAlice)});
  DeviceSocket stranger_{loop_};
  std::chrono::steady_clock::time_point next_forgery_;
  uint32_t forged_word_ = 1000;
};

TEST_F(Stranger, CannotKeepAHostOutWithForgedFirstPackets) {
  // The stranger is first, and holds the host while the relay thinks.
  Forge();
  alice_.Connect();
  ASSERT_TRUE(AwaitConnectedWhileForging());

  // Once connected, the host is left alone.
  const size_t queries = relay_.Count(relay_type::kQuery, kAlice);
  const auto until = std::chrono::steady_clock::now() + 1s;
  ASSERT_TRUE(AwaitWhileForging([&] { return std::chrono::steady_clock::now() >= until; }));
  EXPECT_TRUE(alice_.connected());
  EXPECT_EQ(relay_.Count(relay_type::kQuery, kAlice), queries);
  alice_.SendFrame(stream_id::kStreamUp, LayerTwoPacket(kBob, kAlice, "still here"));
  EXPECT_TRUE(AwaitAtRelay(relay_type::kStream, kBob));
  EXPECT_EQ(relay_.Count(relay_type::kUnregister, kAlice), 0u);
}

TEST_F(Stranger, CannotKeepOutAHostThatRestartsInMidHandshake) {
  Forge();
  alice_.Connect();
  // Before the relay has answered.
  const auto restart = std::chrono::steady_clock::now() + kRelayDelay / 2;
  ASSERT_TRUE(AwaitWhileForging([&] { return std::chrono::steady_clock::now() >= restart; }));
  ASSERT_FALSE(alice_.answer().has_value());
  alice_.Connect();
  ASSERT_TRUE(AwaitConnectedWhileForging());
  EXPECT_EQ(relay_.Count(relay_type::kUnregister, kAlice), 0u);
}

// The relay answers only when the story lets it, and the stranger sends more than every bound of
// unjudged first packets holds, before the answer and again after it: junk under the device's own
// connection id, which the device keeps when it restarts, and forged first packets under other
// ids of its host.
class StrangerBeforeTheAnswer : public GatewayTest {
 protected:
  static constexpr size_t kBeyondEveryBound = 10 * 16;

  // Relay answers are kept for as long as a slow build may need to send the floods.
  void SetUp() override {
    ASSERT_TRUE(StartGateway({.parameters = {{"system:host_answer_hold_ms", "600000"}}}));
  }

  void Flood(uint64_t first_number) {
    for (size_t i = 0; i < kBeyondEveryBound; ++i) {
      const uint64_t number = first_number + i % 29;
      stranger_.Send(gateway_.port(), ForgedFirstPacket(alice_.connection_id(), number, "junk"));
      const uint64_t other = uint64_t{kAlice} << 32 | (2000 + first_number % 7 * 1000 + i);
      stranger_.Send(gateway_.port(), ForgedFirstPacket(other, number, "forged"));
    }
  }

  TestDevice& alice_ = AddKnownDevice({.host = kAlice, .word = 7, .keys = KeysOfHost(kAlice)});
  DeviceSocket stranger_{loop_};
};

TEST_F(StrangerBeforeTheAnswer, JunkUnderTheDevicesOwnIdAndForgedFirstPacketsDoNotKeepItOut) {
  relay_.Hold(relay_type::kQuery);
  const uint64_t first = alice_.options().hop + 1;
  stranger_.Send(gateway_.port(), ForgedFirstPacket(alice_.connection_id(), first, "junk"));
  ASSERT_TRUE(Await([&] { return relay_.Count(relay_type::kQuery, kAlice) == 1; }));
  Flood(first + 1);
  alice_.Connect();

  relay_.Release(relay_type::kQuery);
  bool flooded_again = false;
  ASSERT_TRUE(Await([&] {
    if (!std::exchange(flooded_again, true)) Flood(first + 1);
    return alice_.connected() && relay_.IsRegistered(kAlice);
  }));
  EXPECT_EQ(relay_.Count(relay_type::kQuery, kAlice), 1u);
  EXPECT_EQ(relay_.Count(relay_type::kUnregister, kAlice), 0u);
}

}  // namespace
}  // namespace test
