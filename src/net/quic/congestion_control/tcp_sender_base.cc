/*
 * Runs the congestion window that limits what a connection has in flight. Sends record the newest
 * packet number; a congestion event then takes losses, which cut the window and mark that number,
 * and acks, which feed the rate reduction during recovery and can grow the window outside it.
 * Recovery lasts until a packet above the mark is acknowledged or a retransmission timeout clears
 * the mark. Windows are held in the subclass's unit, so any packet or byte count has to be
 * converted before it meets one.
 */
#include "net/quic/congestion_control/tcp_sender_base.h"

#include <algorithm>

#include "base/logging.h"
#include "net/quic/congestion_control/cubic_curve.h"
#include "net/quic/congestion_control/rtt_stats.h"
#include "net/quic/connection/quic_connection_stats.h"
#include "net/quic/crypto/crypto_protocol.h"
#include "net/quic/quic_config.h"

namespace net {
namespace {

// In packets.
constexpr uint64_t kDefaultMinimumWindow = 2;
constexpr uint64_t kMinCongestionWindowForBandwidthResumption = 10;

constexpr uint64_t kMaxBurstBytes = 3 * kDefaultTCPMSS;
constexpr uint64_t kMin4Bytes = 4 * kDefaultTCPMSS;
constexpr float kRenoBeta = 0.7f;

// Pacing runs ahead of the window, so that it never keeps the window from being filled.
constexpr float kSlowStartPacingGain = 2.0f;
constexpr float kPacingGain = 1.25f;

// A later row overrides an earlier one.
constexpr struct {
  QuicTag tag;
  uint64_t packets;
  // When false, only a packet-counting sender honours the option; kIW10 alone works for both
  // units.
  bool also_when_counting_bytes;
} kInitialWindowOptions[] = {
    {kIW03, 3, false}, {kIW10, 10, true}, {kIW20, 20, false}, {kIW50, 50, false}};

}  // namespace

// Initialisers run in the header's member order: unit_ must precede the windows, whose conversion
// reads it, and max_window_ the threshold that copies it. An initial window below the maximum
// therefore begins in slow start.
TcpSenderBase::TcpSenderBase(WindowUnit unit, const RttStats* rtt_stats, bool reno,
                             uint64_t initial_window, uint64_t max_window,
                             QuicConnectionStats* stats)
    : unit_(unit),
      reno_(reno),
      rtt_stats_(rtt_stats),
      stats_(stats),
      window_(PacketsToWindow(initial_window)),
      min_window_(PacketsToWindow(kDefaultMinimumWindow)),
      max_window_(PacketsToWindow(max_window)),
      slow_start_threshold_(max_window_) {}

void TcpSenderBase::SetFromConfig(const QuicConfig& config, Perspective perspective) {
  if (perspective != IS_SERVER) return;
  for (const auto& option : kInitialWindowOptions) {
    if ((counts_packets() || option.also_when_counting_bytes) &&
        config.HasReceivedConnectionOption(option.tag)) {
      window_ = PacketsToWindow(option.packets);
    }
  }
  const bool min4 = config.HasReceivedConnectionOption(kMIN4);
  if (min4) min4_mode_ = true;
  if (min4 || config.HasReceivedConnectionOption(kMIN1)) min_window_ = PacketsToWindow(1);
}

void TcpSenderBase::SetNumEmulatedConnections(int num_connections) {
  num_connections = std::max(1, num_connections);
  num_connections_ = static_cast<uint32_t>(num_connections);
  cubic().SetNumConnections(num_connections);
}

// A lower maximum stops growth but does not shrink a window already above it, and the slow start
// threshold keeps its value.
void TcpSenderBase::SetMaxCongestionWindow(uint64_t bytes) { max_window_ = BytesToWindow(bytes); }

void TcpSenderBase::ResumeConnectionState(const CachedNetworkParameters& cached,
                                          bool max_bandwidth_resumption) {
  const QuicBandwidth bandwidth = QuicBandwidth::FromBytesPerSecond(
      max_bandwidth_resumption ? cached.max_bandwidth_estimate_bytes_per_second
                               : cached.bandwidth_estimate_bytes_per_second);
  const auto rtt = QuicTime::Delta::FromMilliseconds(cached.min_rtt_ms.value_or(0));
  // The window becomes bandwidth times RTT: 1,000,000 bytes per second over 100 ms is 100,000
  // bytes, or 68 packets of 1452 bytes. A missing RTT counts as zero, which ends at the lower
  // bound of 10 packets.
  window_ = std::clamp(BytesToWindow(bandwidth.ToBytesPerPeriod(rtt)),
                       PacketsToWindow(kMinCongestionWindowForBandwidthResumption),
                       PacketsToWindow(kMaxCongestionWindow));
}

void TcpSenderBase::OnCongestionEvent(bool rtt_updated, uint64_t bytes_in_flight,
                                      const CongestionVector& acked_packets,
                                      const CongestionVector& lost_packets) {
  if (rtt_updated && InSlowStart() &&
      hybrid_slow_start_.ShouldExitSlowStart(rtt_stats_->latest_rtt(), rtt_stats_->min_rtt(),
                                             window_in_packets())) {
    // Ends slow start without a loss: InSlowStart() turns false while the window itself stays as
    // it is.
    slow_start_threshold_ = window_;
  }
  // Losses first, so that the acks which revealed them do not grow the window.
  for (const CongestionPacket& lost : lost_packets) {
    OnPacketLost(lost.packet_number, bytes_in_flight);
  }
  for (const CongestionPacket& acked : acked_packets) {
    OnPacketAcked(acked.packet_number, acked.bytes_sent, bytes_in_flight);
  }
}

void TcpSenderBase::OnPacketLost(uint64_t packet_number, uint64_t bytes_in_flight) {
  // One cut covers everything sent before it. If packets up to 50 were sent when 30 is lost, the
  // mark becomes 50: a later loss of 40 leaves the window alone, while a loss of 51 cuts again.
  if (packet_number <= largest_sent_at_last_cutback_) {
    if (last_cutback_exited_slow_start_) ++stats_->slowstart_packets_lost;
    VLOG(1) << "Ignoring loss for largest_missing:" << packet_number
            << " because it was sent prior to the last CWND cutback.";
    return;
  }
  ++stats_->tcp_loss_events;
  // Has to be read before the cut, which leaves the window at or above the threshold and so
  // outside slow start.
  last_cutback_exited_slow_start_ = InSlowStart();
  if (last_cutback_exited_slow_start_) ++stats_->slowstart_packets_lost;
  prr_.OnPacketLost(bytes_in_flight);

  slow_start_threshold_ = reno_ ? static_cast<uint64_t>(static_cast<float>(window_) * RenoBeta())
                                : cubic().CongestionWindowAfterPacketLoss(window_);
  // Only the window is held at the minimum. With Reno, two connections and a window of 2 packets,
  // the threshold becomes 1 (1.7 rounded down) while the window stays 2.
  window_ = std::max(slow_start_threshold_, min_window_);
  largest_sent_at_last_cutback_ = largest_sent_;
  acks_since_reno_increase_ = 0;
  LogWindow("Incoming loss");
}

// Only one of the emulated connections backs off.
float TcpSenderBase::RenoBeta() const {
  // For the default of two connections this is (1 + 0.7) / 2 = 0.85, so a window of 100 packets
  // falls to 85; for one connection it is 0.7.
  return (static_cast<float>(num_connections_ - 1) + kRenoBeta) /
         static_cast<float>(num_connections_);
}

void TcpSenderBase::OnPacketAcked(uint64_t packet_number, uint64_t acked_bytes,
                                  uint64_t bytes_in_flight) {
  // Raised before the recovery test, so that the first ack of a packet sent after the cut ends
  // recovery and can itself grow the window.
  largest_acked_ = std::max(largest_acked_, packet_number);
  if (InRecovery()) {
    prr_.OnPacketAcked(acked_bytes);
    return;
  }
  MaybeIncreaseCwnd(acked_bytes, bytes_in_flight);
  hybrid_slow_start_.OnPacketAcked(packet_number, InSlowStart());
  if (counts_packets()) VLOG(1) << "acked_packet_number = " << packet_number;
}

void TcpSenderBase::MaybeIncreaseCwnd(uint64_t acked_bytes, uint64_t bytes_in_flight) {
  LOG_IF(ERROR, InRecovery()) << "Never increase the CWND during recovery.";
  if (counts_packets()) LogWindow("Cubic");
  if (!IsCwndLimited(bytes_in_flight)) {
    OnApplicationLimited();
    return;
  }
  if (window_ >= max_window_) return;

  if (InSlowStart()) {
    window_ += PacketsToWindow(1);
    LogWindow("Slow start");
  } else if (reno_) {
    IncreaseRenoWindow();
  } else {
    window_ = std::min(max_window_, CubicWindowAfterAck(acked_bytes, rtt_stats_->min_rtt()));
    LogWindow("Cubic");
  }
}

void TcpSenderBase::IncreaseRenoWindow() {
  // A window of 20 packets with two connections grows by one packet on every tenth ack; with one
  // connection it would take twenty.
  if (++acks_since_reno_increase_ * num_connections_ >= window_in_packets()) {
    window_ += PacketsToWindow(1);
    acks_since_reno_increase_ = 0;
  }
  VLOG(1) << "Reno; congestion window: " << window_
          << " slowstart threshold: " << slow_start_threshold_
          << " congestion window count: " << acks_since_reno_increase_;
}

bool TcpSenderBase::IsCwndLimited(uint64_t bytes_in_flight) const {
  const uint64_t window_bytes = GetCongestionWindow();
  // The burst is added to the bytes in flight, not compared with the room left, because more can
  // be in flight than the window holds and the unsigned difference would wrap.
  return bytes_in_flight + kMaxBurstBytes >= window_bytes ||
         (InSlowStart() && bytes_in_flight > window_bytes / 2);
}

bool TcpSenderBase::OnPacketSent(QuicTime /*sent_time*/, uint64_t /*bytes_in_flight*/,
                                 uint64_t packet_number, uint64_t bytes,
                                 HasRetransmittableData retransmittable) {
  if (InSlowStart()) ++stats_->slowstart_packets_sent;
  if (retransmittable == NO_RETRANSMITTABLE_DATA) return false;
  if (InRecovery()) prr_.OnPacketSent(bytes);
  // Stored without taking a maximum, so the mark set by a cut relies on packet numbers that rise
  // from one send to the next.
  largest_sent_ = packet_number;
  hybrid_slow_start_.OnPacketSent(packet_number);
  return true;
}

void TcpSenderBase::OnRetransmissionTimeout(bool packets_retransmitted) {
  // Ends recovery at once, even when nothing was retransmitted, since InRecovery() needs a nonzero
  // acknowledged number at or below this one.
  largest_sent_at_last_cutback_ = 0;
  if (!packets_retransmitted) return;
  if (counts_packets()) {
    VLOG(1) << "Cubic;OnRetransmissionTimeout packets_retransmitted=" << packets_retransmitted;
  }
  cubic().Reset();
  hybrid_slow_start_.Restart();
  if (counts_packets() && window_ != min_window_) {
    VLOG(1) << "Cubic;OnRetransmissionTimeout change congestion_window_ from " << window_ << " to "
            << min_window_;
  }
  // Halved before the window is overwritten: from 40 packets the threshold becomes 20 and the
  // window drops to its minimum, 2 by default, so slow start runs back up to 20.
  slow_start_threshold_ = window_ / 2;
  window_ = min_window_;
}

QuicTime::Delta TcpSenderBase::TimeUntilSend(QuicTime /*now*/, uint64_t bytes_in_flight,
                                             HasRetransmittableData retransmittable) const {
  if (retransmittable == NO_RETRANSMITTABLE_DATA) return QuicTime::Delta::Zero();
  if (InRecovery()) {
    return prr_.TimeUntilSend(GetCongestionWindow(), bytes_in_flight, GetSlowStartThreshold());
  }
  const bool has_room =
      bytes_in_flight < GetCongestionWindow() || (min4_mode_ && bytes_in_flight < kMin4Bytes);
  return has_room ? QuicTime::Delta::Zero() : QuicTime::Delta::Infinite();
}

QuicBandwidth TcpSenderBase::PacingRate() const {
  // The initial RTT stands in until there is a sample, so pacing has a rate from the first packet,
  // unlike BandwidthEstimate().
  return QuicBandwidth::FromBytesAndTimeDelta(GetCongestionWindow(),
                                              rtt_stats_->SmoothedOrInitialRtt())
      .Scale(InSlowStart() ? kSlowStartPacingGain : kPacingGain);
}

QuicBandwidth TcpSenderBase::BandwidthEstimate() const {
  const QuicTime::Delta srtt = rtt_stats_->smoothed_rtt();
  if (srtt.IsZero()) return QuicBandwidth::Zero();
  return QuicBandwidth::FromBytesAndTimeDelta(GetCongestionWindow(), srtt);
}

QuicTime::Delta TcpSenderBase::RetransmissionDelay() const {
  const QuicTime::Delta srtt = rtt_stats_->smoothed_rtt();
  if (srtt.IsZero()) return QuicTime::Delta::Zero();
  // A smoothed RTT of 100 ms with a mean deviation of 10 ms gives 140 ms.
  return srtt + rtt_stats_->mean_deviation().Multiply(4);
}

CongestionControlType TcpSenderBase::GetCongestionControlType() const {
  if (counts_packets()) return reno_ ? kReno : kCubic;
  return reno_ ? kRenoBytes : kCubicBytes;
}

void TcpSenderBase::LogWindow(const char* event) const {
  VLOG(1) << event << "; congestion window: " << window_
          << " slowstart threshold: " << slow_start_threshold_;
}

}  // namespace net
