/*
 * Turns arriving packets into the contents of the next ack. RecordPacketReceived() updates the
 * largest observed number, the missing list, the entropy tracker and the receive times;
 * UpdateReceivedPacketInfo() copies the state into an outgoing frame and hands over the receive
 * times. A stop-waiting frame or a restart raises the lower bound and gives up the gaps below it.
 * The tracker keeps its own view of the gaps, apart from the missing list.
 */
#include "net/quic/recovery/quic_received_packet_manager.h"

#include <algorithm>
#include <vector>

#include "base/logging.h"
#include "net/quic/connection/quic_connection_stats.h"

namespace net {
namespace {

// An ack names the packet of a receive time by a one-byte distance from its largest observed.
constexpr uint64_t kReceiveTimeReach = 255;
// A gap is news until more packets than this have arrived above it.
constexpr uint64_t kMaxPacketsAfterNewMissing = 4;

}  // namespace

// Starts from the sum of all received packets and XORs out those above `packet_number`, since a
// second XOR undoes the first. With 1, 2 and 4 received, asking for 3 takes out the hash of 4 and
// leaves those of 1 and 2. A missing packet holds 0 and changes nothing.
uint8_t QuicReceivedPacketManager::EntropyTracker::EntropyHash(uint64_t packet_number) const {
  uint8_t hash = cumulative_hash_;
  for (uint64_t number = largest_observed_; number > packet_number && number >= first_gap_;
       --number) {
    hash ^= packets_entropy_[number - first_gap_].first;
  }
  return hash;
}

void QuicReceivedPacketManager::EntropyTracker::RecordPacketEntropyHash(uint64_t packet_number,
                                                                        uint8_t entropy_hash) {
  // Below the first gap a packet is either in the sum already or was given up and is covered by
  // the hash that replaced the sum, so it must not be added again.
  if (packet_number < first_gap_) {
    VLOG(1) << "Ignoring received packet entropy for packet_number:" << packet_number
            << " less than largest_peer_packet_number:" << first_gap_;
    return;
  }
  // A second XOR of the same hash would cancel the first, so a duplicate must not get here. The
  // test on the left keeps the index within the queue.
  CHECK(packet_number > largest_observed_ || !packets_entropy_[packet_number - first_gap_].second);
  cumulative_hash_ ^= entropy_hash;

  // With no gap open there is nothing to store, so packets that arrive in order leave the queue
  // empty.
  if (packet_number == largest_observed_ + 1 && packets_entropy_.empty()) {
    ++first_gap_;
    largest_observed_ = packet_number;
    return;
  }
  // After 1 and 2, packet 5 adds entries for 3, 4 and 5, and its own lies at index 5 - 3 = 2.
  for (; largest_observed_ < packet_number; ++largest_observed_) {
    packets_entropy_.push_back({0, false});
  }
  packets_entropy_[packet_number - first_gap_] = {entropy_hash, true};
  AdvanceFirstGapAndGarbageCollectEntropyMap();
  VLOG(2) << "setting cumulative received entropy hash to: " << int{cumulative_hash_}
          << " updated with packet number " << packet_number
          << " entropy hash: " << int{entropy_hash};
}

void QuicReceivedPacketManager::EntropyTracker::SetCumulativeEntropyUpTo(uint64_t packet_number,
                                                                         uint8_t entropy_hash) {
  if (packet_number < first_gap_) {
    VLOG(1) << "Ignoring set entropy at:" << packet_number
            << " less than first_gap_:" << first_gap_;
    return;
  }
  // With the first gap at 3, entries up to 6 and a new bound of 5, this drops 3 and 4. The sum
  // then becomes the given hash XORed with those of 5 and 6.
  for (; first_gap_ < packet_number && !packets_entropy_.empty(); ++first_gap_) {
    packets_entropy_.pop_front();
  }
  // Past the last entry both ends move, or later entries would land at the wrong index.
  if (first_gap_ < packet_number) reset_largest_observed(packet_number - 1);

  cumulative_hash_ = entropy_hash;
  for (const auto& [hash, received] : packets_entropy_) cumulative_hash_ ^= hash;
  AdvanceFirstGapAndGarbageCollectEntropyMap();
}

void QuicReceivedPacketManager::EntropyTracker::AdvanceFirstGapAndGarbageCollectEntropyMap() {
  for (; !packets_entropy_.empty() && packets_entropy_.front().second; ++first_gap_) {
    packets_entropy_.pop_front();
  }
}

void QuicReceivedPacketManager::EntropyTracker::reset_largest_observed(uint64_t packet_number) {
  packets_entropy_.clear();
  largest_observed_ = packet_number;
  first_gap_ = packet_number + 1;
}

void QuicReceivedPacketManager::RecordPacketReceived(uint64_t /*bytes*/,
                                                     const QuicPacketHeader& header,
                                                     QuicTime receipt_time) {
  const uint64_t packet_number = header.packet_number;
  CHECK(IsAwaitingPacket(packet_number));

  if (packet_number > ack_frame_.largest_observed) {
    // The lower bound keeps packets that were already given up out of the missing list, as the
    // CHECK in UpdatePacketInformationSentByPeer() demands.
    ack_frame_.missing_packets.Add(
        std::max(ack_frame_.largest_observed + 1, peer_least_packet_awaiting_ack_), packet_number);
    ack_frame_.largest_observed = packet_number;
    time_largest_observed_ = receipt_time;
  } else {
    VLOG(1) << "Removing " << packet_number << " from missing list";
    ack_frame_.missing_packets.Remove(packet_number);
    RecordReordering(packet_number, receipt_time);
  }
  entropy_tracker_.RecordPacketEntropyHash(packet_number, header.entropy_hash);
  ack_frame_.revived_packets.erase(packet_number);

  // No ack empties the list while the writer is blocked.
  if (receive_times_.size() >= 2 * kReceiveTimeReach) DropOldReceiveTimes();
  receive_times_.emplace_back(packet_number, receipt_time);
}

void QuicReceivedPacketManager::RecordReordering(uint64_t packet_number, QuicTime receipt_time) {
  ++stats_->packets_reordered;
  stats_->max_packet_number_reordering =
      std::max(stats_->max_packet_number_reordering, ack_frame_.largest_observed - packet_number);
  stats_->max_time_reordering_us = std::max(
      stats_->max_time_reordering_us, (receipt_time - time_largest_observed_).ToMicroseconds());
}

void QuicReceivedPacketManager::RecordPacketRevived(uint64_t packet_number) {
  LOG_IF(ERROR, !IsAwaitingPacket(packet_number));
  // The entropy tracker is left alone, so the packet itself still counts if it arrives later;
  // RecordPacketReceived() then removes this mark.
  ack_frame_.revived_packets.insert(packet_number);
}

bool QuicReceivedPacketManager::HasNewMissingPackets() const {
  const PacketNumberQueue& missing = ack_frame_.missing_packets;
  // With 10 as the largest observed, a highest gap at 6 counts as new and one at 5 does not.
  return !missing.Empty() &&
         ack_frame_.largest_observed - missing.Max() <= kMaxPacketsAfterNewMissing;
}

void QuicReceivedPacketManager::UpdateReceivedPacketInfo(QuicAckFrame* ack_frame,
                                                         QuicTime approximate_now) {
  *ack_frame = ack_frame_;
  ack_frame->entropy_hash = EntropyHash(ack_frame_.largest_observed);
  if (!time_largest_observed_.IsInitialized()) {
    ack_frame->delta_time_largest_observed = QuicTime::Delta::Infinite();
    return;
  }
  ack_frame->delta_time_largest_observed =
      std::max(approximate_now - time_largest_observed_, QuicTime::Delta::Zero());

  DropOldReceiveTimes();
  // The copied frame brings an empty list, as receive times are never stored in ack_frame_, so the
  // swap also empties receive_times_.
  ack_frame->received_packets.swap(receive_times_);
}

void QuicReceivedPacketManager::DropOldReceiveTimes() {
  std::erase_if(receive_times_, [this](const auto& received) {
    // With 300 as the largest observed, 45 is dropped and 46 stays.
    return ack_frame_.largest_observed - received.first >= kReceiveTimeReach;
  });
}

void QuicReceivedPacketManager::UpdatePacketInformationSentByPeer(
    const QuicStopWaitingFrame& stop_waiting) {
  if (stop_waiting.least_unacked > peer_least_packet_awaiting_ack_) {
    // The peer's hash is taken only when a missing packet was given up; otherwise the tracker
    // keeps its own sum.
    if (DontWaitForPacketsBefore(stop_waiting.least_unacked)) {
      VLOG(1) << "Updating entropy hashed since we missed packets";
      entropy_tracker_.SetCumulativeEntropyUpTo(stop_waiting.least_unacked,
                                                stop_waiting.entropy_hash);
    }
    peer_least_packet_awaiting_ack_ = stop_waiting.least_unacked;
  }
  // No peer can break this: whatever raises the bound, a restart too, gives up the gaps below it.
  CHECK(ack_frame_.missing_packets.Empty() ||
        ack_frame_.missing_packets.Min() >= peer_least_packet_awaiting_ack_);
}

bool QuicReceivedPacketManager::DontWaitForPacketsBefore(uint64_t least_unacked) {
  PacketNumberSet& revived = ack_frame_.revived_packets;
  revived.erase(revived.begin(), revived.lower_bound(least_unacked));
  return ack_frame_.missing_packets.RemoveUpTo(least_unacked);
}

// After a restart at 100, packet 101 opens no gap, while 103 would make 101 and 102 missing.
void QuicReceivedPacketManager::reset_peer_least_packet_awaiting_ack(uint64_t packet_number) {
  peer_least_packet_awaiting_ack_ = packet_number;
  ack_frame_.largest_observed = packet_number;
  ack_frame_.missing_packets.Clear();
  ack_frame_.revived_packets.clear();
  entropy_tracker_.reset_largest_observed(packet_number);
}

}  // namespace net
