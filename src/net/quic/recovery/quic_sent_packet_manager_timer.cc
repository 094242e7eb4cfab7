// The sent packet manager's one retransmission timer, shared by four mechanisms.

#include <algorithm>
#include <bit>

#include "base/logging.h"
#include "net/quic/connection/quic_connection_stats.h"
#include "net/quic/quic_clock.h"
#include "net/quic/recovery/quic_sent_packet_manager.h"

namespace net {
namespace {

using Delta = QuicTime::Delta;

constexpr int64_t kMinHandshakeTimeoutMs = 10;
constexpr int64_t kMinTailLossProbeTimeoutMs = 10;
// A lone packet probably waits for the peer's delayed ack.
constexpr Delta kDelayedAckAllowance = Delta::FromMilliseconds(100);

// Stands in while the send algorithm reports a zero delay.
constexpr Delta kDefaultRetransmissionTime = Delta::FromMilliseconds(500);
constexpr Delta kMinRetransmissionTime = Delta::FromMilliseconds(200);
constexpr Delta kMaxRetransmissionTime = Delta::FromSeconds(60);
// How often the RTO delay doubles.
constexpr uint64_t kMaxRetransmissions = 10;
// Both the number of packets that one RTO queues and the number it lets past the congestion
// window.
constexpr uint64_t kPacketsPerRto = 2;

}  // namespace

QuicSentPacketManager::RetransmissionTimeoutMode QuicSentPacketManager::GetRetransmissionMode()
    const {
  CHECK(unacked_packets_.HasInFlightPackets());
  // Handshake data goes first, but only until the handshake is confirmed. After that its packets
  // are timed like any others.
  if (!handshake_confirmed_ && unacked_packets_.HasPendingCryptoPackets()) return HANDSHAKE_MODE;
  if (loss_algorithm_->GetLossTimeout().IsInitialized()) return LOSS_MODE;
  // With the default limit of 2, the timer sends two probes before it falls back to an RTO.
  // Without frames to resend there is nothing to probe with.
  if (consecutive_tlp_count_ < max_tail_loss_probes_ &&
      unacked_packets_.HasUnackedRetransmittableFrames()) {
    return TLP_MODE;
  }
  return RTO_MODE;
}

QuicTime QuicSentPacketManager::GetRetransmissionTime() const {
  // While packets let out by the timer wait to be written, no alarm is set; it could otherwise
  // fire again before they leave.
  if (!HasInFlightPackets() || pending_timer_transmission_count_ > 0) return QuicTime::Zero();
  switch (GetRetransmissionMode()) {
    case HANDSHAKE_MODE:
      // Counted from the present, whereas the probe and the RTO count from the last packet sent.
      return clock_->ApproximateNow() + GetCryptoRetransmissionDelay();
    case LOSS_MODE:
      return loss_algorithm_->GetLossTimeout();
    case TLP_MODE:
      // If the last packet was sent long ago the sum lies in the past, and the probe is then due
      // now.
      return std::max(clock_->ApproximateNow(),
                      unacked_packets_.GetLastPacketSentTime() + GetTailLossProbeDelay());
    case RTO_MODE:
      // An RTO never comes sooner than a probe would. If the RTO delay is 200 ms and the probe
      // delay 300 ms, 300 ms is used.
      return unacked_packets_.GetLastPacketSentTime() +
             std::max(GetTailLossProbeDelay(), GetRetransmissionDelay());
  }
  CHECK(false);
  return QuicTime::Zero();
}

// One and a half times the RTT, doubled for each time-out in the run: an RTT of 100 ms gives 150,
// 300, then 600 ms. An RTT of 4 ms gives 6, raised to 10.
Delta QuicSentPacketManager::GetCryptoRetransmissionDelay() const {
  const int64_t srtt_ms = rtt_stats_.SmoothedOrInitialRtt().ToMilliseconds();
  const int64_t delay_ms = std::max(kMinHandshakeTimeoutMs, srtt_ms * 3 / 2);
  // Limits the shift so that it cannot reach the sign bit. A delay of 10 ms has 60 leading zeros,
  // so 59 doublings still give a positive number and the 60th returns infinity.
  const auto spare_bits = static_cast<uint64_t>(std::countl_zero(static_cast<uint64_t>(delay_ms)));
  if (consecutive_crypto_retransmission_count_ >= spare_bits) return Delta::Infinite();
  return std::min(Delta::Infinite(),
                  Delta::FromMilliseconds(delay_ms << consecutive_crypto_retransmission_count_));
}

Delta QuicSentPacketManager::GetTailLossProbeDelay() const {
  const Delta srtt = rtt_stats_.SmoothedOrInitialRtt();
  // Only the first probe of a run is hurried; at an RTT of 60 ms it goes after 30 ms.
  if (enable_half_rtt_tail_loss_probe_ && consecutive_tlp_count_ == 0) {
    return Delta::FromMilliseconds(std::max(kMinTailLossProbeTimeoutMs, srtt.ToMilliseconds() / 2));
  }
  if (unacked_packets_.HasMultipleInFlightPackets()) {
    return Delta::FromMilliseconds(std::max(kMinTailLossProbeTimeoutMs, 2 * srtt.ToMilliseconds()));
  }
  // The delayed ack allowance decides below an RTT of 200 ms. At 60 ms the choice is between 120
  // and 190, giving 190 ms; at 300 ms it is between 600 and 550, giving 600 ms.
  return std::max(srtt.Multiply(2), srtt.Multiply(1.5) + kDelayedAckAllowance);
}

Delta QuicSentPacketManager::GetRetransmissionDelay() const {
  const Delta measured = send_algorithm_->RetransmissionDelay();
  const Delta delay =
      measured.IsZero() ? kDefaultRetransmissionTime : std::max(measured, kMinRetransmissionTime);
  // From a base of 200 ms the delays run 200, 400, 800 ms and so on, until the ninth doubling
  // would give 102.4 s and is cut to 60 s. Capping the exponent keeps the shift within an int.
  const int back_off = 1 << std::min(consecutive_rto_count_, kMaxRetransmissions);
  return std::min(delay.Multiply(back_off), kMaxRetransmissionTime);
}

// Sends nothing itself. It queues packets or raises the allowance, and the connection then writes
// what TimeUntilSend() lets through.
void QuicSentPacketManager::OnRetransmissionTimeout() {
  switch (GetRetransmissionMode()) {
    case HANDSHAKE_MODE:
      ++stats_->crypto_retransmit_count;
      RetransmitCryptoPackets();
      return;
    case LOSS_MODE: {
      ++stats_->loss_timeout_count;
      const uint64_t prior_bytes_in_flight = bytes_in_flight();
      InvokeLossDetection(clock_->Now());
      // No ack is involved, so the event carries losses only. If none were found, the sender is
      // not called.
      MaybeInvokeCongestionEvent(/*rtt_updated=*/false, prior_bytes_in_flight);
      return;
    }
    case TLP_MODE:
      // Nothing is queued yet, because new data makes the better probe.
      ++stats_->tlp_count;
      ++consecutive_tlp_count_;
      pending_timer_transmission_count_ = 1;
      return;
    case RTO_MODE:
      ++stats_->rto_count;
      RetransmitRtoPackets();
      return;
  }
}

void QuicSentPacketManager::RetransmitCryptoPackets() {
  ++consecutive_crypto_retransmission_count_;
  uint64_t marked = 0;
  for (uint64_t number = GetLeastUnacked(); unacked_packets_.Contains(number); ++number) {
    const TransmissionInfo& info = unacked_packets_.GetTransmissionInfo(number);
    // A packet out of flight is passed over, as one declared lost has been queued already.
    if (!info.in_flight || !info.HasHandshakeFrames()) continue;
    MarkForRetransmission(number, HANDSHAKE_RETRANSMISSION);
    ++marked;
  }
  // With none in flight, the hello was declared lost and waits behind the congestion window.
  pending_timer_transmission_count_ += std::max<uint64_t>(marked, 1);
}

bool QuicSentPacketManager::MaybeRetransmitTailLossProbe() {
  // Zero means that a packet sent since the time-out has used the allowance and acts as the probe.
  if (pending_timer_transmission_count_ == 0) return false;
  for (uint64_t number = GetLeastUnacked(); unacked_packets_.Contains(number); ++number) {
    const TransmissionInfo& info = unacked_packets_.GetTransmissionInfo(number);
    if (!info.in_flight || !info.retransmittable_frames) continue;
    // Only the oldest suitable packet is queued. It stays in flight, so loss detection can still
    // declare it lost.
    MarkForRetransmission(number, TLP_RETRANSMISSION);
    return true;
  }
  LOG(ERROR) << "No retransmittable packets, so RetransmitOldestPacket failed.";
  return false;
}

void QuicSentPacketManager::RetransmitRtoPackets() {
  LOG_IF(ERROR, pending_timer_transmission_count_ > 0)
      << "Retransmissions already queued:" << pending_timer_transmission_count_;
  bool any_marked = false;
  for (uint64_t number = GetLeastUnacked(); unacked_packets_.Contains(number); ++number) {
    const TransmissionInfo& info = unacked_packets_.GetTransmissionInfo(number);
    if (!info.retransmittable_frames) {
      // Nothing of this packet will ever be sent again, so it must not hold the window.
      if (!info.all_transmissions) unacked_packets_.RemoveFromInFlight(number);
    } else if (pending_timer_transmission_count_ < kPacketsPerRto) {
      MarkForRetransmission(number, RTO_RETRANSMISSION);
      ++pending_timer_transmission_count_;
      any_marked = true;
    }
  }
  // An RTO that queued nothing does not lengthen the next delay.
  if (!any_marked) return;
  // Set only by the first RTO of a run. Moving it at each repeat would make an ack for the first
  // retransmission look like proof of a spurious time-out.
  if (consecutive_rto_count_ == 0) first_rto_transmission_ = largest_sent_packet() + 1;
  ++consecutive_rto_count_;
}

// What a time-out queued may be settled before it is written. Its allowance must go with it, or
// later packets would leave with no alarm set.
void QuicSentPacketManager::ReleaseUnusedTimerTransmissions() {
  // If an RTO queued two packets and an ack has settled one, the allowance drops from 2 to 1. It
  // is never raised here.
  pending_timer_transmission_count_ =
      std::min<uint64_t>(pending_timer_transmission_count_, pending_retransmissions_.size());
}

}  // namespace net
