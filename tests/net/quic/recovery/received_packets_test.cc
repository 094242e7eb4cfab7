/*
 * Tests both ends of ack bookkeeping: the received packet manager, which turns arrivals into ack
 * frames, and the sent entropy manager, which checks them. They agree through an entropy hash, the
 * XOR of the hashes of the packets received, so an ack passes only if its hash fits the packets it
 * claims. One test joins the two over a lossy link; the last one compares the ring queue with a
 * deque.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <numeric>
#include <random>
#include <vector>

#include "net/quic/connection/quic_connection_stats.h"
#include "net/quic/recovery/quic_received_packet_manager.h"
#include "net/quic/recovery/quic_sent_entropy_manager.h"
#include "net/quic/recovery/ring_queue.h"
#include "support/allocations/allocation_counter.h"
#include "support/quic/fake_clock.h"

namespace net {
namespace {

using testing::ElementsAre;

constexpr QuicTime::Delta Ms(int64_t ms) { return QuicTime::Delta::FromMilliseconds(ms); }

// The entropy hash of a packet: its own bit for each of eight neighbours.
uint8_t H(uint64_t packet_number) { return static_cast<uint8_t>(1 << packet_number % 8); }

PacketNumberQueue Missing(std::initializer_list<uint64_t> numbers) {
  PacketNumberQueue queue;
  for (uint64_t number : numbers) queue.Add(number);
  return queue;
}

class ReceivedPacketsTest : public testing::Test {
 protected:
  void Receive(std::initializer_list<uint64_t> numbers) {
    for (uint64_t number : numbers) {
      QuicPacketHeader header;
      header.packet_number = number;
      header.entropy_hash = H(number);
      manager_.RecordPacketReceived(100, header, clock_.Now());
    }
  }
  // The braces take the entropy first, the reverse of the parameters here. It covers the packets
  // below least_unacked.
  void StopWaiting(uint64_t least_unacked, uint8_t entropy) {
    manager_.UpdatePacketInformationSentByPeer({entropy, least_unacked});
  }
  // Building an ack hands over the receive times collected so far, so a second call doesn't report
  // them again.
  QuicAckFrame Ack() {
    QuicAckFrame ack;
    manager_.UpdateReceivedPacketInfo(&ack, clock_.Now());
    return ack;
  }

  test::FakeClock clock_;
  QuicConnectionStats stats_;
  QuicReceivedPacketManager manager_{&stats_};
};

TEST_F(ReceivedPacketsTest, TracksOnlyFromTheFirstGap) {
  Receive({1});
  EXPECT_EQ(manager_.NumTrackedPackets(), 0u);
  Receive({4});
  EXPECT_THAT(Ack().missing_packets, ElementsAre(2, 3));
  // Storage starts at the first gap: 2, 3 and 4 are tracked, while packet 1 is already folded into
  // the running hash. Once 2 arrives, only 3 and 4 are left.
  EXPECT_EQ(manager_.NumTrackedPackets(), 3u);
  EXPECT_EQ(manager_.EntropyHash(3), H(1));
  EXPECT_EQ(Ack().entropy_hash, H(1) ^ H(4));

  clock_.AdvanceTime(Ms(3));
  Receive({2});
  EXPECT_FALSE(manager_.IsAwaitingPacket(2));
  EXPECT_TRUE(manager_.IsMissing(3));
  EXPECT_EQ(manager_.NumTrackedPackets(), 2u);
  EXPECT_EQ(stats_.packets_reordered, 1u);
  EXPECT_EQ(stats_.max_packet_number_reordering, 2u);
  EXPECT_EQ(stats_.max_time_reordering_us, 3000);

  // The gap at 3 counts as new while the largest packet is at most four past it: 7 - 3 is 4, but 8
  // - 3 is 5.
  Receive({5, 6, 7});
  EXPECT_TRUE(manager_.HasNewMissingPackets());
  Receive({8});
  EXPECT_FALSE(manager_.HasNewMissingPackets());
}

TEST_F(ReceivedPacketsTest, ReportsTheDelayAndEachRecentReceiveTimeOnce) {
  EXPECT_TRUE(Ack().delta_time_largest_observed.IsInfinite());
  for (uint64_t number = 1; number <= 600; ++number) Receive({number});
  clock_.AdvanceTime(Ms(7));
  QuicAckFrame ack = Ack();
  EXPECT_EQ(ack.delta_time_largest_observed, Ms(7));
  ASSERT_EQ(ack.received_packets.size(), 255u);
  EXPECT_EQ(ack.received_packets.front().first, 346u);

  // This ack time lies 1 ms before packet 600 arrived, so the delay must be clamped to zero. The
  // frame is reused, so its old receive times must be cleared.
  manager_.UpdateReceivedPacketInfo(&ack, clock_.Now() - Ms(8));
  EXPECT_EQ(ack.delta_time_largest_observed, Ms(0));
  EXPECT_TRUE(ack.received_packets.empty());
  EXPECT_TRUE(Ack().received_packets.empty());
}

TEST_F(ReceivedPacketsTest, StopWaitingReplacesTheEntropyOnlyWhenItGivesUpAPacket) {
  constexpr uint8_t kEntropy = 0xC1;
  Receive({1, 2, 4, 5});
  manager_.RecordPacketRevived(3);
  // Nothing below 3 is missing, so the peer's entropy is ignored. Moving to 4 gives up packet 3,
  // so kEntropy replaces the hash of 1 to 3, and 0xC1 ^ 0x10 ^ 0x20 is 0xF1. The later bound of 2
  // is stale and changes nothing.
  StopWaiting(3, 0xFF);
  EXPECT_EQ(manager_.peer_least_packet_awaiting_ack(), 3u);
  EXPECT_EQ(Ack().entropy_hash, H(1) ^ H(2) ^ H(4) ^ H(5));
  EXPECT_THAT(Ack().missing_packets, ElementsAre(3));
  EXPECT_THAT(Ack().revived_packets, ElementsAre(3));

  StopWaiting(4, kEntropy);
  StopWaiting(2, 0xFF);
  EXPECT_TRUE(Ack().missing_packets.Empty());
  EXPECT_TRUE(Ack().revived_packets.empty());
  EXPECT_EQ(Ack().entropy_hash, kEntropy ^ H(4) ^ H(5));
  EXPECT_EQ(manager_.NumTrackedPackets(), 0u);
}

TEST_F(ReceivedPacketsTest, StopWaitingBeyondTheLargestObservedKeepsTheTrackerAligned) {
  Receive({2});
  StopWaiting(10, 0);
  // Numbers 3 to 9 never arrived but lie below the bound, so only 11 is missing. The hash at 11 is
  // the peer's 0 combined with H(10).
  Receive({12, 10});
  EXPECT_THAT(Ack().missing_packets, ElementsAre(11));
  EXPECT_EQ(manager_.EntropyHash(11), H(10));
  Receive({11});
  EXPECT_EQ(manager_.NumTrackedPackets(), 0u);
}

TEST_F(ReceivedPacketsTest, ARestartDropsOldGapsAndKeepsTheEntropy) {
  Receive({1, 4});
  manager_.RecordPacketRevived(2);
  manager_.reset_peer_least_packet_awaiting_ack(200'000);
  // The bound already stands at 200000 after the reset, so this entropy is not taken over and the
  // hash of 1 and 4 carries on.
  StopWaiting(200'000, 0xFF);
  EXPECT_FALSE(manager_.IsAwaitingPacket(3));
  EXPECT_EQ(manager_.NumTrackedPackets(), 0u);

  Receive({200'002});
  const QuicAckFrame ack = Ack();
  EXPECT_THAT(ack.missing_packets, ElementsAre(200'001));
  EXPECT_TRUE(ack.revived_packets.empty());
  EXPECT_EQ(ack.entropy_hash, H(1) ^ H(4) ^ H(200'002));
}

TEST_F(ReceivedPacketsTest, TheSenderAcceptsEveryAckOverALossyReorderingLink) {
  std::mt19937 random(7);
  QuicSentEntropyManager sender;
  for (uint64_t first = 1; first < 3000; first += 20) {
    std::vector<uint64_t> flight(20);
    std::iota(flight.begin(), flight.end(), first);
    for (uint64_t number : flight) sender.RecordPacketEntropyHash(number, H(number));
    std::ranges::shuffle(flight, random);
    for (uint64_t number : flight) {
      if (random() % 5 != 0) Receive({number});
    }
    const QuicAckFrame ack = Ack();
    ASSERT_TRUE(sender.IsValidEntropy(ack.largest_observed, ack.missing_packets, ack.entropy_hash));
    sender.ClearEntropyBefore(ack.missing_packets.Empty() ? ack.largest_observed
                                                          : ack.missing_packets.Min() - 1);
    // The sender can't give a hash for a number it has already cleared past. When it can, the
    // receiver gives up the losses of earlier flights, which keeps tracking within one flight of
    // 20.
    if (sender.CanUpdateCumulativeEntropy(first - 1)) {
      StopWaiting(first, sender.GetCumulativeEntropy(first - 1));
    }
  }
  EXPECT_LE(manager_.NumTrackedPackets(), 20u);
}

TEST(EntropyTracker, PacketsInOrderTouchNoContainer) {
  QuicReceivedPacketManager::EntropyTracker tracker;
  uint8_t expected = 0;
  const test::AllocationCounter allocations;
  for (uint64_t number = 1; number <= 1000; ++number) {
    // The shifted term varies the hashes between groups of eight; H alone would cancel out after
    // every 16 packets.
    tracker.RecordPacketEntropyHash(number, H(number) ^ static_cast<uint8_t>(number >> 3));
    expected ^= H(number) ^ static_cast<uint8_t>(number >> 3);
  }
  EXPECT_EQ(allocations.count(), 0u);
  EXPECT_EQ(tracker.size(), 0u);
  EXPECT_EQ(tracker.EntropyHash(1000), expected);
}

TEST(QuicSentEntropyManager, AcceptsOnlyTheTrueHashOfPacketsItStillKnows) {
  QuicSentEntropyManager sender;
  for (uint64_t number = 1; number <= 5; ++number)
    sender.RecordPacketEntropyHash(number, H(number));
  // Of all 256 values only 0x02 ^ 0x04 ^ 0x10 ^ 0x20, that is 0x36, may pass.
  for (int hash = 0; hash < 256; ++hash) {
    EXPECT_EQ(sender.IsValidEntropy(5, Missing({3}), hash), hash == (H(1) ^ H(2) ^ H(4) ^ H(5)));
  }
  const uint8_t all = H(1) ^ H(2) ^ H(3) ^ H(4) ^ H(5);
  EXPECT_FALSE(sender.IsValidEntropy(6, {}, all));
  EXPECT_FALSE(sender.IsValidEntropy(5, Missing({6}), all));

  sender.ClearEntropyBefore(3);
  // The hash fits the claim, but the entropy of packet 2 has been cleared, so the ack must be
  // refused.
  EXPECT_FALSE(sender.IsValidEntropy(5, Missing({2}), all ^ H(2)));
  EXPECT_TRUE(sender.IsValidEntropy(5, Missing({3}), all ^ H(3)));
  EXPECT_FALSE(sender.CanUpdateCumulativeEntropy(2));
  EXPECT_EQ(sender.GetCumulativeEntropy(5), all);

  sender.reset_entropy(200'000);
  sender.RecordPacketEntropyHash(200'001, 0x80);
  // The reset jumps ahead in packet numbers but keeps the cumulative hash, so 0x3E carries over to
  // 200000.
  EXPECT_EQ(sender.GetCumulativeEntropy(200'000), all);
  EXPECT_TRUE(sender.IsValidEntropy(200'001, {}, all ^ 0x80));
}

TEST(RingQueue, KeepsOrderWhileItWrapsGrowsAndShrinks) {
  RingQueue<uint64_t> queue;
  std::deque<uint64_t> model;
  EXPECT_EQ(queue.capacity(), 0u);
  uint64_t next = 0;
  for (size_t depth : {5, 3, 9, 2, 5000, 700, 1}) {
    // At full depth each round pops one and pushes one, which walks the contents round the buffer.
    // The second condition keeps going until growing or shrinking has reached depth.
    for (int round = 0; round < 20 || model.size() != depth; ++round) {
      if (model.size() >= depth) {
        queue.pop_front();
        model.pop_front();
      }
      if (model.size() < depth) {
        queue.push_back(++next);
        model.push_back(next);
      }
    }
    ASSERT_TRUE(std::ranges::equal(queue, model)) << depth;
  }
  // After holding 5000 numbers the queue must have given memory back: 4096 bytes are 512 slots.
  EXPECT_LE(queue.capacity() * sizeof(uint64_t), 4096u);
}

}  // namespace
}  // namespace net
