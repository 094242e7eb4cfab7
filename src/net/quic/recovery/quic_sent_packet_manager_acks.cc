// What the sent packet manager does with an incoming ack.

#include <algorithm>

#include "base/logging.h"
#include "net/quic/connection/quic_connection_stats.h"
#include "net/quic/quic_clock.h"
#include "net/quic/recovery/quic_sent_packet_manager.h"

namespace net {

void QuicSentPacketManager::OnIncomingAck(const QuicAckFrame& ack, QuicTime receive_time,
                                          QuicConnectionId connection_id, int layer) {
  // Taken before any packet is settled, because the sender is told how much was in flight when the
  // ack arrived, not what remains afterwards.
  const uint64_t prior_bytes_in_flight = bytes_in_flight();
  UpdatePacketInformationReceivedByPeer(ack);
  // Reads the sent time while the record is intact. HandleAckForSentPackets() settles the packet,
  // and loss detection further down relies on the fresh RTT.
  const bool rtt_updated = MaybeUpdateRTT(ack, receive_time, connection_id, layer);
  // Has to precede InvokeLossDetection(), which judges the packets against largest_observed().
  unacked_packets_.IncreaseLargestObserved(ack.largest_observed);

  HandleAckForSentPackets(ack);
  InvokeLossDetection(receive_time);
  // The time-out cuts the window for these losses; they must not cut it a second time.
  if (consecutive_rto_count_ > 0 && !use_new_rto_) packets_lost_.clear();
  MaybeInvokeCongestionEvent(rtt_updated, prior_bytes_in_flight);
  // Only now may settled records go, since the steps above still look them up by number.
  unacked_packets_.RemoveObsoletePackets();

  sustained_bandwidth_recorder_.RecordEstimate(
      send_algorithm_->InRecovery(), send_algorithm_->InSlowStart(), BandwidthEstimate(),
      receive_time, clock_->WallNow(), rtt_stats_.smoothed_rtt());
  ReleaseUnusedTimerTransmissions();
  // A truncated ack does not show all that the peer received, so it ends no run of time-outs.
  if (ack.is_truncated) return;
  // Without a new sample the time-out counts stand, and so do the longer delays derived from them.
  if (rtt_updated) EndRunOfTimeouts(ack.largest_observed);
}

// The lowest number that the peer may still be waiting for. With a largest observed of 10 and
// packets 7 and 9 missing it is 7; with none missing it is 11.
void QuicSentPacketManager::UpdatePacketInformationReceivedByPeer(const QuicAckFrame& ack) {
  least_packet_awaited_by_peer_ =
      ack.missing_packets.Empty() ? ack.largest_observed + 1 : ack.missing_packets.Min();
}

bool QuicSentPacketManager::MaybeUpdateRTT(const QuicAckFrame& ack, QuicTime receive_time,
                                           QuicConnectionId connection_id, int layer) {
  // If the largest observed packet is already settled, as when an ack repeats it, there is no
  // sample. Measuring again from the same sent time would add the gap between the acks to the RTT.
  if (!IsUnacked(ack.largest_observed)) return false;
  const QuicTime sent_time = unacked_packets_.GetTransmissionInfo(ack.largest_observed).sent_time;
  if (!sent_time.IsInitialized()) {
    LOG(ERROR) << "Acked packet has zero sent time, largest_observed:" << ack.largest_observed;
    return false;
  }
  // The peer's own delay before acking is passed separately from the full time between sending and
  // receipt.
  rtt_stats_.UpdateRtt(receive_time - sent_time, ack.delta_time_largest_observed, receive_time,
                       connection_id, layer);
  if (network_change_visitor_) network_change_visitor_->OnRttChange();
  return true;
}

void QuicSentPacketManager::HandleAckForSentPackets(const QuicAckFrame& ack) {
  // The iterator only moves forward. The loop asks about rising numbers, so one pass over the
  // missing packets serves the whole ack.
  auto next_missing = ack.missing_packets.lower_bound(GetLeastUnacked());
  const auto is_missing = [&](uint64_t number) {
    while (next_missing != ack.missing_packets.end() && *next_missing < number) ++next_missing;
    return next_missing != ack.missing_packets.end() && *next_missing == number;
  };

  // A notified delegate may send, which can drop records from the front of the map.
  for (uint64_t number = GetLeastUnacked();
       number <= ack.largest_observed && unacked_packets_.Contains(number);
       number = std::max(number + 1, GetLeastUnacked())) {
    const TransmissionInfo& info = unacked_packets_.GetTransmissionInfo(number);
    if (is_missing(number)) {
      // Packet 7 under a largest observed of 10 counts 3 nacks. The minimum of 1 covers a largest
      // observed packet that is itself listed as missing, where the difference is 0.
      const uint64_t nacks = std::max<uint64_t>(1, ack.largest_observed - number);
      // A packet out of flight has been declared lost or never counted, and needs no further
      // nacks.
      if (info.in_flight) unacked_packets_.NackPacket(number, nacks);
      continue;
    }
    VLOG(1) << endpoint_label() << "Got an ack for packet " << number;
    // Must come before MarkPacketHandled(), which takes the packet out of flight. A packet that
    // was not in flight adds nothing to the congestion event.
    if (info.in_flight) packets_acked_.push_back({number, info.bytes_sent});
    // `info` must not be used after this call: a delegate may send, and the record can then
    // disappear.
    MarkPacketHandled(number, ack.delta_time_largest_observed);
  }

  for (uint64_t revived : ack.revived_packets) {
    MarkPacketRevived(revived, ack.delta_time_largest_observed);
  }
}

// An ack for any transmission settles the data. If packet 5 was sent again as 8 and 5 is acked,
// then 8 leaves the queue, counts as spurious, and is the number that the notifiers are filed
// under.
void QuicSentPacketManager::MarkPacketHandled(uint64_t packet_number,
                                              QuicTime::Delta delta_largest_observed) {
  const uint64_t newest = NewestTransmissionOf(packet_number);
  // Also needed when there is just one transmission: a packet declared lost and then acked late
  // must not be sent again.
  pending_retransmissions_.Remove(newest);
  if (newest != packet_number) {
    RecordSpuriousRetransmissions(
        *unacked_packets_.GetTransmissionInfo(packet_number).all_transmissions, packet_number);
    // The peer may never be able to read, and so to acknowledge, a second copy of a hello.
    if (unacked_packets_.GetTransmissionInfo(newest).HasHandshakeFrames()) {
      unacked_packets_.RemoveFromInFlight(newest);
    }
  }
  unacked_packets_.RemoveFromInFlight(packet_number);
  unacked_packets_.RemoveRetransmittability(packet_number);
  // Last, so that a delegate which calls back in finds the packet settled.
  ack_notifier_manager_.OnPacketAcked(newest, delta_largest_observed);
}

// The packet stays in flight: it was lost all the same, and congestion control must hear of it.
void QuicSentPacketManager::MarkPacketRevived(uint64_t packet_number,
                                              QuicTime::Delta delta_largest_observed) {
  // The loop over the ack may have settled this packet already, or an earlier ack may have, and
  // then there is no record to work on.
  if (!IsUnacked(packet_number)) return;
  const uint64_t newest = NewestTransmissionOf(packet_number);
  pending_retransmissions_.Remove(newest);
  unacked_packets_.RemoveRetransmittability(packet_number);
  ack_notifier_manager_.OnPacketAcked(newest, delta_largest_observed);
}

// Packets sent once have no list and are their own newest transmission. The list runs from oldest
// to newest, so the last entry is the one wanted.
uint64_t QuicSentPacketManager::NewestTransmissionOf(uint64_t packet_number) const {
  const auto& transmissions = unacked_packets_.GetTransmissionInfo(packet_number).all_transmissions;
  return transmissions ? transmissions->back() : packet_number;
}

void QuicSentPacketManager::RecordSpuriousRetransmissions(const TransmissionList& transmissions,
                                                          uint64_t acked) {
  // Walks back from the newest and stops at the acked number. For transmissions 5, 8 and 12, an
  // ack of 5 counts 12 and 8, while an ack of 8 counts only 12.
  for (auto it = transmissions.rbegin(); it != transmissions.rend() && *it > acked; ++it) {
    // A number outside the map has no record to look up, so counting ends there.
    if (*it < GetLeastUnacked() || *it > largest_sent_packet()) {
      LOG(ERROR) << "Retransmission out of range:" << *it << " least unacked:" << GetLeastUnacked()
                 << " largest sent:" << largest_sent_packet();
      return;
    }
    stats_->bytes_spuriously_retransmitted += unacked_packets_.GetTransmissionInfo(*it).bytes_sent;
    ++stats_->packets_spuriously_retransmitted;
  }
}

// Called for an ack and for the loss alarm. It only gathers the losses in packets_lost_; the
// caller must follow with MaybeInvokeCongestionEvent() to report them.
void QuicSentPacketManager::InvokeLossDetection(QuicTime time) {
  for (uint64_t lost :
       loss_algorithm_->DetectLostPackets(unacked_packets_, time, largest_observed(), rtt_stats_)) {
    const TransmissionInfo& info = unacked_packets_.GetTransmissionInfo(lost);
    ++stats_->packets_lost;
    packets_lost_.push_back({lost, info.bytes_sent});
    VLOG(1) << endpoint_label() << "Lost packet " << lost;
    if (info.retransmittable_frames) {
      // This takes the packet out of flight as well, so both branches release its bytes. One
      // without frames has nothing to resend.
      MarkForRetransmission(lost, LOSS_RETRANSMISSION);
    } else {
      unacked_packets_.RemoveFromInFlight(lost);
    }
  }
}

void QuicSentPacketManager::MaybeInvokeCongestionEvent(bool rtt_updated, uint64_t bytes_in_flight) {
  // An RTT sample alone is enough for an event, even if no packet was acked or lost.
  if (!rtt_updated && packets_acked_.empty() && packets_lost_.empty()) return;
  // `bytes_in_flight` is the caller's earlier figure, which hides the method of the same name.
  send_algorithm_->OnCongestionEvent(rtt_updated, bytes_in_flight, packets_acked_, packets_lost_);
  // Cleared so that the next event does not report the same packets twice.
  packets_acked_.clear();
  packets_lost_.clear();
  if (network_change_visitor_) network_change_visitor_->OnCongestionWindowChange();
}

void QuicSentPacketManager::EndRunOfTimeouts(uint64_t largest_observed) {
  if (consecutive_rto_count_ > 0) {
    // Suppose packet 20 was the last sent when the first RTO fired, so first_rto_transmission_ is
    // 21. An ack that reaches only 18 answers packets sent before the time-out, which means it
    // fired too early.
    const bool was_spurious = largest_observed < first_rto_transmission_;
    if (was_spurious) {
      // The smoothed RTT proved too low to time by, so it is expired and the window is left alone.
      rtt_stats_.ExpireSmoothedMetrics();
    } else if (!use_new_rto_) {
      // The sender hears of an RTO only here, once an ack has confirmed it, and not when the alarm
      // fires. With use_new_rto_ it has been given the losses through the congestion event
      // instead.
      send_algorithm_->OnRetransmissionTimeout(true);
    }
  }
  consecutive_rto_count_ = 0;
  consecutive_tlp_count_ = 0;
  consecutive_crypto_retransmission_count_ = 0;
}

}  // namespace net
