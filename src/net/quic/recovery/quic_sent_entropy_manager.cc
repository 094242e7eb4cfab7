/*
 * Stores the hashes of sent packets in a queue indexed by packet number and keeps two running XOR
 * sums, one to check acks and one for STOP_WAITING frames. Between restarts the sums only move
 * forward, reading stored hashes as they go. A hash may therefore be dropped only once both sums
 * have passed it, which ClearEntropyBefore() sees to.
 */
#include "net/quic/recovery/quic_sent_entropy_manager.h"

#include "base/log_rate_limiter.h"
#include "base/logging.h"

namespace net {

void QuicSentEntropyManager::RecordPacketEntropyHash(uint64_t packet_number, uint8_t entropy_hash) {
  // The place in the queue stands for the packet number, so a skipped packet would shift every
  // later hash.
  sent_hashes_.push_back(entropy_hash);
  VLOG(2) << connection_id_ << "Recorded packet number " << packet_number
          << " with entropy hash: " << int{entropy_hash};
}

uint8_t QuicSentEntropyManager::GetPacketEntropy(uint64_t packet_number) const {
  // A number below the offset wraps around to a huge index, so one CHECK covers both ends.
  const uint64_t index = packet_number - map_offset_;
  CHECK(index < sent_hashes_.size()) << packet_number;
  return sent_hashes_[index];
}

void QuicSentEntropyManager::UpdateCumulativeEntropy(uint64_t packet_number,
                                                     CumulativeEntropy* cumulative) const {
  const uint64_t from = cumulative->packet_number;
  while (cumulative->packet_number < packet_number) {
    // The current number is already in the sum: moving from 3 to 5 takes in 4 and 5.
    cumulative->entropy ^= GetPacketEntropy(++cumulative->packet_number);
  }
  VLOG(1) << " connection_id: 0x" << std::hex << connection_id_
          << " UpdateCumulativeEntropy from 0x" << from << " to 0x" << cumulative->packet_number;
}

bool QuicSentEntropyManager::CanUpdateCumulativeEntropy(uint64_t packet_number) const {
  if (packet_number >= last_cumulative_entropy_.packet_number) return true;
  VLOG(0) << connection_id_ << "error: CanUpdateCumulativeEntropy return false ";
  return false;
}

uint8_t QuicSentEntropyManager::GetCumulativeEntropy(uint64_t packet_number) {
  if (packet_number < last_cumulative_entropy_.packet_number) {
    VLOG(0) << " error: " << connection_id_ << " check failed  "
            << last_cumulative_entropy_.packet_number << " target: " << packet_number;
  }
  UpdateCumulativeEntropy(packet_number, &last_cumulative_entropy_);
  return last_cumulative_entropy_.entropy;
}

bool QuicSentEntropyManager::IsValidEntropy(uint64_t largest_observed,
                                            const PacketNumberQueue& missing_packets,
                                            uint8_t entropy_hash) {
  // The range checks come first because a number without a stored hash would fail the CHECK in
  // GetPacketEntropy().
  if (largest_observed > GetLargestPacketWithEntropy()) return false;
  if (!missing_packets.Empty() && (missing_packets.Min() < GetSmallestPacketWithEntropy() ||
                                   missing_packets.Max() > GetLargestPacketWithEntropy())) {
    return false;
  }

  UpdateCumulativeEntropy(largest_observed, &last_valid_entropy_);
  uint8_t expected = last_valid_entropy_.entropy;
  // If packets 1 to 3 have the hashes 1, 2 and 4, their sum is 7, and with 2 missing the ack must
  // carry 5.
  for (uint64_t missing : missing_packets) expected ^= GetPacketEntropy(missing);
  LOG_IF(WARNING, entropy_hash != expected && WITHIN_LOG_RATE())
      << connection_id_ << "Invalid entropy hash: " << int{entropy_hash}
      << " expected entropy hash: " << int{expected};
  return entropy_hash == expected;
}

void QuicSentEntropyManager::ClearEntropyBefore(uint64_t packet_number) {
  // The sums go first, as they need the hashes that are about to be dropped. For 5, a sum that
  // lags behind takes in everything up to 5 itself, so 5 must be recorded; its hash stays stored.
  for (CumulativeEntropy* cumulative : {&last_cumulative_entropy_, &last_valid_entropy_}) {
    if (cumulative->packet_number < packet_number) {
      UpdateCumulativeEntropy(packet_number, cumulative);
    }
  }
  for (; map_offset_ < packet_number; ++map_offset_) sent_hashes_.pop_front();
  VLOG(2) << connection_id_ << "Cleared entropy before: " << packet_number;
}

void QuicSentEntropyManager::reset_entropy(uint64_t packet_number) {
  // With the queue empty, this makes `packet_number` the largest packet with entropy, and both
  // sums continue from there.
  map_offset_ = packet_number + 1;
  last_valid_entropy_.packet_number = packet_number;
  last_cumulative_entropy_.packet_number = packet_number;
  sent_hashes_.clear();
}

}  // namespace net
