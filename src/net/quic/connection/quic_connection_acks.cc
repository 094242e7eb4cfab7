// Acknowledgements in both directions, and STOP_WAITING.

#include <algorithm>
#include <memory>
#include <sstream>

#include "base/log_rate_limiter.h"
#include "base/logging.h"
#include "net/quic/connection/quic_connection.h"
#include "net/quic/quic_clock.h"

namespace net {
namespace {

// From this many packets without an ack on, any packet starts the ack timer, so that a peer which
// only acknowledges can still free its records.
constexpr QuicPacketCount kPacketsBeforeDelayedAck = 20;
constexpr QuicPacketCount kPacketsBeforeImmediateAck = 50;
constexpr int32_t kEndToEndLayer = 2;

}  // namespace

bool QuicConnection::OnAckFrame(const QuicAckFrame& frame) {
  LOG_IF(INFO, IsPacketHistoryLogEnabled()) << Prefix(__func__) << "OnAckFrame: " << frame;
  if (last_header_.packet_number <= largest_seen_packet_with_ack_) {
    VLOG(1) << Prefix(__func__) << "Received an old ack frame: ignoring";
    return true;
  }
  if (!ValidateAckFrame(frame)) {
    SendConnectionClose(QUIC_INVALID_ACK_DATA);
    return false;
  }
  const QuicPacketNumber acknowledged = sent_packet_manager_.largest_observed();
  ProcessAckFrame(frame);
  // An acknowledgement of our handshake alone may come from a recording of an earlier attempt,
  // whose peer had the same answer under the same number.
  if (sent_packet_manager_.largest_observed() >
      std::max(acknowledged, largest_handshake_packet_sent_))
    datagram_went_beyond_handshake_ = true;

  // The peer can say more only after a STOP_WAITING, which travels with an ack.
  if (frame.is_truncated) should_last_packet_instigate_ack_ = true;
  const bool peer_waits_in_vain =
      !frame.missing_packets.Empty() &&
      frame.missing_packets.Min() < sent_packet_manager_.GetLeastUnacked();
  stop_waiting_count_ = peer_waits_in_vain ? stop_waiting_count_ + 1 : 0;
  return connected_;
}

bool QuicConnection::ValidateAckFrame(const QuicAckFrame& ack) {
  const auto reject = [this](const auto&... reason) {
    if (WITHIN_STRANGER_LOG_RATE()) {
      std::ostringstream text;
      (text << ... << reason);
      LOG(ERROR) << Prefix("ValidateAckFrame") << text.view();
    }
    return false;
  };
  const PacketNumberQueue& missing = ack.missing_packets;
  const QuicPacketNumber least_awaited = sent_packet_manager_.least_packet_awaited_by_peer();

  // Queued packets have numbers already, but loss recovery has no record of them.
  if (ack.largest_observed > largest_recorded_packet_) {
    return reject("Peer's observed unsent packet:", ack.largest_observed, " vs ",
                  largest_recorded_packet_);
  }
  if (ack.largest_observed < sent_packet_manager_.largest_observed()) {
    return reject("Peer's largest_observed packet decreased:", ack.largest_observed, " vs ",
                  sent_packet_manager_.largest_observed());
  }
  if (!missing.Empty() && missing.Max() > ack.largest_observed) {
    return reject("Peer sent missing packet: ", missing.Max(),
                  " which is greater than largest observed: ", ack.largest_observed);
  }
  if (!missing.Empty() && missing.Min() < least_awaited) {
    return reject("Peer sent missing packet: ", missing.Min(),
                  " which is smaller than least_packet_awaited_by_peer_: ", least_awaited);
  }
  if (!sent_entropy_manager_.IsValidEntropy(ack.largest_observed, missing, ack.entropy_hash)) {
    return reject("Peer sent invalid entropy.");
  }
  const auto is_missing = [&](QuicPacketNumber number) { return missing.Contains(number); };
  if (!std::ranges::all_of(ack.revived_packets, is_missing)) {
    return reject("Peer specified revived packet which was not missing.");
  }
  return true;
}

void QuicConnection::ProcessAckFrame(const QuicAckFrame& ack) {
  largest_seen_packet_with_ack_ = last_header_.packet_number;
  sent_packet_manager_.OnIncomingAck(ack, time_of_last_received_packet_, connection_id_, layer_);
  sent_entropy_manager_.ClearEntropyBefore(sent_packet_manager_.least_packet_awaited_by_peer() - 1);
  SetRetransmissionAlarm();
}

bool QuicConnection::OnStopWaitingFrame(const QuicStopWaitingFrame& frame) {
  if (last_header_.packet_number <= largest_seen_packet_with_stop_waiting_) {
    VLOG(1) << Prefix(__func__) << "Received an old stop waiting frame: ignoring";
    return true;
  }
  if (!ValidateStopWaitingFrame(frame, last_header_.packet_number)) {
    SendConnectionClose(QUIC_INVALID_STOP_WAITING_DATA);
    return false;
  }
  last_stop_waiting_frames_.push_back(frame);
  return connected_;
}

bool QuicConnection::ValidateStopWaitingFrame(const QuicStopWaitingFrame& stop_waiting,
                                              QuicPacketNumber packet_number) const {
  const QuicPacketNumber least_awaiting = received_packet_manager_.peer_least_packet_awaiting_ack();
  if (stop_waiting.least_unacked < least_awaiting) {
    LOG_IF(ERROR, WITHIN_STRANGER_LOG_RATE())
        << Prefix(__func__) << "Peer's sent low least_unacked: " << stop_waiting.least_unacked
        << " vs " << least_awaiting;
    return false;
  }
  if (stop_waiting.least_unacked > packet_number) {
    LOG_IF(ERROR, WITHIN_STRANGER_LOG_RATE())
        << Prefix(__func__) << "Peer sent least_unacked:" << stop_waiting.least_unacked
        << " greater than the enclosing packet number:" << packet_number;
    return false;
  }
  return true;
}

// The same checks as the frames meet when they are applied; an old frame is ignored then. The
// handler ignores a second ack of the packet as old, while the judgement holds it to the checks.
bool QuicConnection::FrameChecker::CheckAckFrame(QuicPacketNumber packet_number,
                                                 const QuicAckFrame& frame) {
  JudgedFrames& judged = Judged();
  const bool first = judged.acks++ == 0;
  if (packet_number <= connection_.largest_seen_packet_with_ack_) return true;
  if (!connection_.ValidateAckFrame(frame)) {
    return judged.Refuse(first ? JudgedRefusal::kByItsHandler : JudgedRefusal::kSecondAck);
  }
  // What it acknowledges leaves the congestion window, and the writers that the sender held back
  // write after the packet.
  judged.held_back_writers_go_on = true;
  return true;
}

bool QuicConnection::FrameChecker::CheckStopWaitingFrame(QuicPacketNumber packet_number,
                                                         const QuicStopWaitingFrame& frame) {
  return packet_number <= connection_.largest_seen_packet_with_stop_waiting_ ||
         connection_.ValidateStopWaitingFrame(frame, packet_number);
}

void QuicConnection::FrameChecker::BeginPayload() {
  if (judged_) {
    judged_->Clear();
  } else {
    judged_ = std::make_unique<JudgedFrames>();
  }
}

// Once its frames are taken, the write that follows the packet may close the connection too. The
// judgement's copy of the stream ids shares what they keep with the session's, which would copy it
// at its next change while the judgement still held it.
bool QuicConnection::FrameChecker::EndPayload() {
  if (!judged_) return true;
  const bool taken = connection_.visitor_->WouldAcceptPacket(judged_.get());
  judged_->ids.reset();
  return taken;
}

JudgedFrames& QuicConnection::FrameChecker::Judged() {
  CHECK(judged_) << "Frames judged outside a payload";
  return *judged_;
}

// The session judges the frames that it hears.
bool QuicConnection::FrameChecker::CheckStreamFrame(const QuicStreamFrame& frame) {
  return connection_.visitor_->WouldAcceptStreamFrame(frame, &Judged());
}

bool QuicConnection::FrameChecker::CheckRstStreamFrame(const QuicRstStreamFrame& frame) {
  return connection_.visitor_->WouldAcceptRstStream(frame, &Judged());
}

bool QuicConnection::FrameChecker::CheckWindowUpdateFrame(const QuicWindowUpdateFrame& frame) {
  return connection_.visitor_->WouldAcceptWindowUpdate(frame, &Judged());
}

bool QuicConnection::FrameChecker::CheckGoAwayFrame(const QuicGoAwayFrame& frame) {
  return connection_.visitor_->WouldAcceptGoAway(frame, &Judged());
}

bool QuicConnection::FrameChecker::CheckBlockedFrame(const QuicBlockedFrame& frame) {
  return connection_.visitor_->WouldAcceptBlockedFrame(frame, &Judged());
}

void QuicConnection::ProcessStopWaitingFrame(const QuicStopWaitingFrame& stop_waiting) {
  largest_seen_packet_with_stop_waiting_ = last_header_.packet_number;
  received_packet_manager_.UpdatePacketInformationSentByPeer(stop_waiting);
  CloseFecGroupsBefore(stop_waiting.least_unacked + 1);
}

bool QuicConnection::ShouldLastPacketInstigateAck() const {
  return should_last_packet_instigate_ack_ ||
         num_packets_received_since_last_ack_sent_ >= kPacketsBeforeDelayedAck;
}

void QuicConnection::MaybeQueueAck() {
  ++num_packets_received_since_last_ack_sent_;
  ack_queued_ = num_packets_received_since_last_ack_sent_ >= kPacketsBeforeImmediateAck ||
                received_packet_manager_.IsMissing(last_header_.packet_number);
  if (ack_queued_) {
    ack_alarm_->Cancel();
    VLOG(1) << Prefix(__func__) << " disable ack timer ";
    return;
  }
  if (!ShouldLastPacketInstigateAck()) return;
  if (ack_alarm_->IsSet()) {
    VLOG(1) << Prefix(__func__) << " check ack timer is on ";
    return;
  }
  VLOG(1) << Prefix(__func__) << " check ack timer is off, start ack timer ";
  const QuicTime::Delta delay = layer_ == kEndToEndLayer ? sent_packet_manager_.DelayedL2AckTime()
                                                         : sent_packet_manager_.DelayedAckTime();
  ack_alarm_->Set(clock_->ApproximateNow().Add(delay));
}

bool QuicConnection::HasPendingAck() const {
  return ack_alarm_->IsSet() || stop_waiting_count_ > 1;
}

void QuicConnection::SendAck() {
  if (ack_alarm_->IsSet()) ack_alarm_->Cancel();
  ack_queued_ = false;
  stop_waiting_count_ = 0;
  num_packets_received_since_last_ack_sent_ = 0;
  packet_generator_.SetShouldSendAck(/*also_send_stop_waiting=*/true);
}

void QuicConnection::PopulateAckFrame(QuicAckFrame* ack) {
  received_packet_manager_.UpdateReceivedPacketInfo(ack, clock_->ApproximateNow());
}

bool QuicConnection::PopulateStopWaitingFrame(QuicStopWaitingFrame* stop_waiting) {
  stop_waiting->least_unacked = sent_packet_manager_.GetLeastUnacked();
  const QuicPacketNumber last_settled = stop_waiting->least_unacked - 1;
  if (!sent_entropy_manager_.CanUpdateCumulativeEntropy(last_settled)) return false;
  stop_waiting->entropy_hash = sent_entropy_manager_.GetCumulativeEntropy(last_settled);
  return true;
}

}  // namespace net
