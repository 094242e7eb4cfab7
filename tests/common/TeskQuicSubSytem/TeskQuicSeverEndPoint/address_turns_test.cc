// The first packets that wait for room, one per address, apart from any endpoint.

#include "common/TeskQuicSubSytem/TeskQuicSeverEndPoint/address_turns.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "net/quic/crypto/quic_random.h"

namespace {

// A repeatable source of draws.
class SeededDraws : public net::QuicRandom {
 public:
  explicit SeededDraws(uint64_t seed) : engine_(seed) {}
  void RandBytes(void* data, size_t len) override { std::memset(data, 0, len); }
  uint64_t RandUint64() override { return engine_(); }
  void Reseed(const void*, size_t) override {}

 private:
  std::mt19937_64 engine_;
};

// The packet names its address and its place among that address's packets.
AddressTurns::Waiting From(uint8_t address, int sent) {
  const std::string text = std::to_string(address) + "/" + std::to_string(sent);
  auto bytes = std::make_unique<char[]>(text.size());
  std::memcpy(bytes.get(), text.data(), text.size());
  return {net::IPEndPoint({127, 0, 0, 1}, 443), net::IPEndPoint({10, 0, 0, address}, 4000),
          net::QuicEncryptedPacket(std::move(bytes), text.size())};
}

// What waits, oldest first, as "address/packet".
std::vector<std::string> Waiting(const AddressTurns& turns) {
  std::vector<std::string> texts;
  for (size_t i = 0; const AddressTurns::Waiting* waiting = turns.Peek(i); ++i) {
    texts.emplace_back(waiting->packet.data(), waiting->packet.length());
  }
  return texts;
}

TEST(AddressTurns, KeepsTheNewestPacketOfEachAddressInTheOrderInWhichTheAddressesBeganToWait) {
  const struct {
    const char* name;
    size_t limit;
    std::vector<uint8_t> arrivals;
    std::vector<std::string> waiting;
  } kCases[] = {
      {"each new address waits last", 4, {1, 2, 3}, {"1/0", "2/1", "3/2"}},
      {"an address keeps its place with its newest", 4, {1, 2, 1, 3, 1}, {"1/4", "2/1", "3/3"}},
      {"a full set keeps a waiting address's newest", 2, {1, 2, 2, 1}, {"1/3", "2/2"}},
      {"no room keeps nothing", 0, {1, 2}, {}},
  };
  SeededDraws draws(1);
  for (const auto& c : kCases) {
    AddressTurns turns(&draws);
    for (size_t sent = 0; sent < c.arrivals.size(); ++sent) {
      turns.Keep(From(c.arrivals[sent], static_cast<int>(sent)), c.limit);
    }
    EXPECT_EQ(Waiting(turns), c.waiting) << c.name;
    EXPECT_EQ(turns.replaced_count(), 0u) << c.name;
  }
}

// Taking an address's turn, the oldest or one past those skipped, leaves the others in their
// order, and frees what the packet held.
TEST(AddressTurns, ATurnTakenLeavesTheOthersInTheirOrder) {
  SeededDraws draws(2);
  AddressTurns turns(&draws);
  for (uint8_t address = 1; address <= 4; ++address) turns.Keep(From(address, address), 8);
  const size_t held = turns.held_bytes();
  std::optional<AddressTurns::Waiting> second = turns.Take(1);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->packet.AsStringPiece(), "2/2");
  EXPECT_EQ(Waiting(turns), (std::vector<std::string>{"1/1", "3/3", "4/4"}));
  EXPECT_LT(turns.held_bytes(), held);
  EXPECT_EQ(turns.Take(0)->packet.AsStringPiece(), "1/1");
  // Address 2 comes back, last.
  turns.Keep(From(2, 5), 8);
  EXPECT_EQ(Waiting(turns), (std::vector<std::string>{"3/3", "4/4", "2/5"}));
  EXPECT_FALSE(turns.Take(3));
  while (turns.Take(0)) {
  }
  EXPECT_EQ(turns.held_bytes(), 0u);
}

// A full set takes a new address in place of one drawn at random: with seeded draws, over many
// arrivals, the one dropped is sometimes the oldest, sometimes the newest and sometimes between,
// and the rest keep their order.
TEST(AddressTurns, AFullSetDropsOneDrawnAtRandomForANewAddress) {
  constexpr size_t kLimit = 4;
  for (const uint64_t seed : {1u, 7u, 42u}) {
    SeededDraws draws(seed);
    AddressTurns turns(&draws);
    for (uint8_t address = 1; address <= kLimit; ++address) turns.Keep(From(address, 0), kLimit);
    std::set<size_t> dropped_places;
    for (int arrival = 0; arrival < 64; ++arrival) {
      const std::vector<std::string> before = Waiting(turns);
      turns.Keep(From(static_cast<uint8_t>(100 + arrival), arrival), kLimit);
      const std::vector<std::string> after = Waiting(turns);
      ASSERT_EQ(after.size(), kLimit) << seed;
      EXPECT_EQ(after.back(), std::to_string(100 + arrival) + "/" + std::to_string(arrival));
      // One of those before is gone; the others follow in their order.
      size_t gone = kLimit;
      for (size_t i = 0, j = 0; i < kLimit; ++i) {
        if (j < kLimit - 1 && before[i] == after[j]) {
          ++j;
        } else {
          EXPECT_EQ(gone, kLimit) << seed << " " << arrival;
          gone = i;
        }
      }
      dropped_places.insert(gone);
    }
    EXPECT_EQ(turns.replaced_count(), 64u) << seed;
    EXPECT_TRUE(dropped_places.contains(0)) << seed;
    EXPECT_TRUE(dropped_places.contains(kLimit - 1)) << seed;
    EXPECT_GT(dropped_places.size(), 2u) << seed;
  }
}

}  // namespace
