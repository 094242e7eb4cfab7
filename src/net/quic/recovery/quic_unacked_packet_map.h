#pragma once

#include <cstddef>
#include <cstdint>

#include "net/quic/quic_protocol.h"
#include "net/quic/quic_time.h"
#include "net/quic/recovery/ring_queue.h"
#include "net/quic/recovery/transmission_info.h"

namespace net {

class AckNotifierManager;

// One record for each packet number from the oldest that still matters to the newest sent. A record
// matters while it can give an RTT sample, is in flight, or stands for data not yet acknowledged.
// Owned by the sent packet manager; the connection's protocol thread only.
class QuicUnackedPacketMap {
 public:
  using const_iterator = RingQueue<TransmissionInfo>::const_iterator;

  explicit QuicUnackedPacketMap(AckNotifierManager* ack_notifier_manager)
      : ack_notifier_manager_(ack_notifier_manager) {}

  // Takes the packet's frames, or those of `old_packet_number` when that is not 0.
  void AddSentPacket(SerializedPacket* packet, uint64_t old_packet_number,
                     TransmissionType transmission_type, QuicTime sent_time, uint64_t bytes_sent,
                     bool set_in_flight);

  // Drops the useless records at the front.
  void RemoveObsoletePackets();

  // Whether the packet has a record, useful or not.
  bool Contains(uint64_t packet_number) const {
    return packet_number >= least_unacked_ && packet_number < end_packet_number();
  }
  bool IsUnacked(uint64_t packet_number) const;

  // These need a packet that has a record. The reference lasts until a record is added or dropped.
  const TransmissionInfo& GetTransmissionInfo(uint64_t packet_number) const {
    return unacked_packets_[IndexOf(packet_number)];
  }
  bool HasRetransmittableFrames(uint64_t packet_number) const {
    return GetTransmissionInfo(packet_number).retransmittable_frames != nullptr;
  }
  void NackPacket(uint64_t packet_number, uint64_t min_nacks);
  void RemoveFromInFlight(uint64_t packet_number);
  // Drops the frames of every transmission of the packet's data, and unlinks them.
  void RemoveRetransmittability(uint64_t packet_number);

  void IncreaseLargestObserved(uint64_t largest_observed) { largest_observed_ = largest_observed; }

  void CancelRetransmissionsForStream(QuicStreamId stream_id);
  bool HasRetransmissionsFromStream(QuicStreamId stream_id) const;

  bool HasUnackedPackets() const { return !unacked_packets_.empty(); }
  bool HasInFlightPackets() const { return bytes_in_flight_ > 0; }
  bool HasMultipleInFlightPackets() const { return packets_in_flight_ > 1; }
  bool HasPendingCryptoPackets() const { return pending_crypto_packet_count_ > 0; }
  // Whether a packet in flight has frames to send again.
  bool HasUnackedRetransmittableFrames() const;

  // When the newest packet in flight was sent.
  QuicTime GetLastPacketSentTime() const;
  size_t GetNumUnackedPacketsDebugOnly() const;

  uint64_t GetLeastUnacked() const { return least_unacked_; }
  // One past the number of the last record.
  uint64_t end_packet_number() const { return least_unacked_ + unacked_packets_.size(); }
  uint64_t largest_sent_packet() const { return largest_sent_packet_; }
  uint64_t largest_observed() const { return largest_observed_; }
  uint64_t bytes_in_flight() const { return bytes_in_flight_; }

  // The records from GetLeastUnacked() upwards.
  const_iterator begin() const { return unacked_packets_.begin(); }
  const_iterator end() const { return unacked_packets_.end(); }

  // Drops leading records below the largest observed packet whose data was sent again.
  void ClearAllPreviousRetransmissions();

  // Abandons every packet.
  void ClearAllUnackedPackets();
  // Abandons every packet and restarts the numbering: `packet_number` is the next one sent.
  void reset_least_unacked(uint64_t packet_number);

 private:
  size_t IndexOf(uint64_t packet_number) const;
  TransmissionInfo& RecordOf(uint64_t packet_number) {
    return unacked_packets_[IndexOf(packet_number)];
  }
  bool IsUseless(uint64_t packet_number, const TransmissionInfo& info) const;
  void PopFront();

  void TransferRetransmissionInfo(uint64_t old_packet_number, uint64_t new_packet_number,
                                  TransmissionInfo* new_info);
  void UnlinkOldTransmissions(const TransmissionInfo& info);
  void UnlinkFrontRecord();
  void RemoveAckability(TransmissionInfo* info);
  void DropFrames(TransmissionInfo* info);

  uint64_t largest_sent_packet_ = 0;
  uint64_t largest_observed_ = 0;
  RingQueue<TransmissionInfo> unacked_packets_;
  uint64_t least_unacked_ = 1;
  uint64_t bytes_in_flight_ = 0;
  uint64_t packets_in_flight_ = 0;
  // The records that hold handshake frames.
  uint64_t pending_crypto_packet_count_ = 0;
  AckNotifierManager* const ack_notifier_manager_;
};

}  // namespace net
