#pragma once

#include <cstdint>

#include "net/quic/quic_protocol.h"
#include "net/quic/recovery/ring_queue.h"

namespace net {

// Keeps the entropy hash of each sent packet, to check the peer's acks and to fill STOP_WAITING
// frames. Owned by the connection; its protocol thread only.
class QuicSentEntropyManager {
 public:
  // The XOR of the hashes of all sent packets up to and including `packet_number`.
  struct CumulativeEntropy {
    uint64_t packet_number = 0;
    uint8_t entropy = 0;
  };

  virtual ~QuicSentEntropyManager() = default;

  // For log lines only.
  void SetConnectionId(QuicConnectionId connection_id) { connection_id_ = connection_id; }

  // Every packet is recorded, in order and with no number skipped.
  void RecordPacketEntropyHash(uint64_t packet_number, uint8_t entropy_hash);

  // For a number from the smallest to the largest packet with entropy.
  uint8_t GetPacketEntropy(uint64_t packet_number) const;
  uint64_t GetLargestPacketWithEntropy() const { return map_offset_ + sent_hashes_.size() - 1; }
  uint64_t GetSmallestPacketWithEntropy() const { return map_offset_; }

  // Moves `cumulative` forward to `packet_number`; never back.
  void UpdateCumulativeEntropy(uint64_t packet_number, CumulativeEntropy* cumulative) const;

  // Whether GetCumulativeEntropy() can still answer for this number.
  bool CanUpdateCumulativeEntropy(uint64_t packet_number) const;
  uint8_t GetCumulativeEntropy(uint64_t packet_number);

  // Whether an ack's hash proves that the peer received what it claims.
  bool IsValidEntropy(uint64_t largest_observed, const PacketNumberQueue& missing_packets,
                      uint8_t entropy_hash);

  void ClearEntropyBefore(uint64_t packet_number);

  // Restarts the numbering: `packet_number` + 1 is recorded next. The cumulative hashes stay.
  void reset_entropy(uint64_t packet_number);

 private:
  RingQueue<uint8_t> sent_hashes_;
  // The number of the first stored hash.
  uint64_t map_offset_ = 1;
  // For acks, and for STOP_WAITING frames.
  CumulativeEntropy last_valid_entropy_;
  CumulativeEntropy last_cumulative_entropy_;
  QuicConnectionId connection_id_ = 0;
};

}  // namespace net
