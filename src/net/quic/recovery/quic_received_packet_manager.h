#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "net/quic/quic_protocol.h"
#include "net/quic/quic_time.h"
#include "net/quic/recovery/quic_received_entropy_hash_calculator_interface.h"
#include "net/quic/recovery/ring_queue.h"

namespace net {

struct QuicConnectionStats;

// Records which packets arrived and keeps the state of the next ack. Owned by the connection; its
// protocol thread only.
class QuicReceivedPacketManager : public QuicReceivedEntropyHashCalculatorInterface {
 public:
  // Computes the cumulative entropy of the received packets up to any recent packet number.
  class EntropyTracker {
   public:
    // For a number from just below the first gap up to the largest observed.
    uint8_t EntropyHash(uint64_t packet_number) const;
    void RecordPacketEntropyHash(uint64_t packet_number, uint8_t entropy_hash);
    // Gives up the packets below `packet_number` and takes `entropy_hash` as their sum.
    void SetCumulativeEntropyUpTo(uint64_t packet_number, uint8_t entropy_hash);
    void AdvanceFirstGapAndGarbageCollectEntropyMap();
    // Forgets every gap and expects `packet_number` + 1 next. The cumulative hash stays.
    void reset_largest_observed(uint64_t packet_number);

    size_t size() const { return packets_entropy_.size(); }

   private:
    // One (hash, received) pair for each number from first_gap_ to largest_observed_.
    RingQueue<std::pair<uint8_t, bool>> packets_entropy_;
    uint8_t cumulative_hash_ = 0;
    // The lowest number that was neither received nor given up.
    uint64_t first_gap_ = 1;
    uint64_t largest_observed_ = 0;
  };

  explicit QuicReceivedPacketManager(QuicConnectionStats* stats) : stats_(stats) {}

  // The packet must still be awaited.
  void RecordPacketReceived(uint64_t bytes, const QuicPacketHeader& header, QuicTime receipt_time);
  // A packet rebuilt from its FEC group stays missing: its entropy is unknown.
  void RecordPacketRevived(uint64_t packet_number);

  bool IsAwaitingPacket(uint64_t packet_number) const {
    return net::IsAwaitingPacket(ack_frame_, packet_number);
  }
  bool IsMissing(uint64_t packet_number) const {
    return ack_frame_.missing_packets.Contains(packet_number);
  }
  // Whether a gap lies so close to the largest observed packet that the peer should hear at once.
  bool HasNewMissingPackets() const;

  // Fills an outgoing ack. Each receive time goes into one ack only.
  void UpdateReceivedPacketInfo(QuicAckFrame* ack_frame, QuicTime approximate_now);

  uint8_t EntropyHash(uint64_t packet_number) const override {
    return entropy_tracker_.EntropyHash(packet_number);
  }

  void UpdatePacketInformationSentByPeer(const QuicStopWaitingFrame& stop_waiting);
  // Returns whether any missing packet was given up.
  bool DontWaitForPacketsBefore(uint64_t least_unacked);

  // Restarts the numbering: gives up every earlier packet and expects `packet_number` + 1 next.
  void reset_peer_least_packet_awaiting_ack(uint64_t packet_number);

  size_t NumTrackedPackets() const { return entropy_tracker_.size(); }
  uint64_t peer_least_packet_awaiting_ack() const { return peer_least_packet_awaiting_ack_; }

 private:
  void RecordReordering(uint64_t packet_number, QuicTime receipt_time);
  void DropOldReceiveTimes();

  EntropyTracker entropy_tracker_;
  uint64_t peer_least_packet_awaiting_ack_ = 0;
  QuicAckFrame ack_frame_;
  QuicTime time_largest_observed_ = QuicTime::Zero();
  QuicConnectionStats* const stats_;
  PacketTimeList receive_times_;
};

}  // namespace net
