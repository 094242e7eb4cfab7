/*
 * Wraps a send algorithm and adds only the timing between packets. The wrapped sender keeps
 * deciding how much may be in flight and at what rate, while this class decides when the next
 * packet may leave. TimeUntilSend() and OnPacketSent() work as a pair through the mutable flag and
 * the ideal send time, so every packet sent has to be reported for the schedule to advance.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "net/quic/congestion_control/send_algorithm_interface.h"

namespace net {

// Spreads the packets that another sender allows over the round trip, apart from a short burst when
// the connection wakes up. Owned by the sent packet manager; the protocol thread only.
class PacingSender final : public SendAlgorithmInterface {
 public:
  // Takes ownership of the sender. The tokens start full, so the first packets of a connection go
  // out unpaced.
  PacingSender(std::unique_ptr<SendAlgorithmInterface> sender, QuicTime::Delta alarm_granularity,
               uint32_t initial_packet_burst)
      : sender_(std::move(sender)),
        alarm_granularity_(alarm_granularity),
        initial_packet_burst_(initial_packet_burst),
        burst_tokens_(initial_packet_burst) {}

  // The result is the wrapped sender's answer; pacing does not change it.
  bool OnPacketSent(QuicTime sent_time, uint64_t bytes_in_flight, uint64_t packet_number,
                    uint64_t bytes, HasRetransmittableData retransmittable) override;
  // Can lengthen the wrapped sender's zero to a finite wait, but never shortens its wait. Although
  // const, it records that it asked for a delay.
  QuicTime::Delta TimeUntilSend(QuicTime now, uint64_t bytes_in_flight,
                                HasRetransmittableData retransmittable) const override;

  // From here on the overrides only forward. No window or rate is copied here, so a change in the
  // wrapped sender takes effect with the next packet that is paced.
  void SetFromConfig(const QuicConfig& config, Perspective perspective) override {
    sender_->SetFromConfig(config, perspective);
  }
  void SetNumEmulatedConnections(int num_connections) override {
    sender_->SetNumEmulatedConnections(num_connections);
  }
  void SetMaxCongestionWindow(uint64_t bytes) override { sender_->SetMaxCongestionWindow(bytes); }
  void OnCongestionEvent(bool rtt_updated, uint64_t bytes_in_flight,
                         const CongestionVector& acked_packets,
                         const CongestionVector& lost_packets) override {
    sender_->OnCongestionEvent(rtt_updated, bytes_in_flight, acked_packets, lost_packets);
  }
  void OnRetransmissionTimeout(bool packets_retransmitted) override {
    sender_->OnRetransmissionTimeout(packets_retransmitted);
  }
  QuicBandwidth PacingRate() const override { return sender_->PacingRate(); }
  QuicBandwidth BandwidthEstimate() const override { return sender_->BandwidthEstimate(); }
  QuicTime::Delta RetransmissionDelay() const override { return sender_->RetransmissionDelay(); }
  uint64_t GetCongestionWindow() const override { return sender_->GetCongestionWindow(); }
  bool InSlowStart() const override { return sender_->InSlowStart(); }
  bool InRecovery() const override { return sender_->InRecovery(); }
  uint64_t GetSlowStartThreshold() const override { return sender_->GetSlowStartThreshold(); }
  CongestionControlType GetCongestionControlType() const override {
    return sender_->GetCongestionControlType();
  }
  void ResumeConnectionState(const CachedNetworkParameters& cached,
                             bool max_bandwidth_resumption) override {
    sender_->ResumeConnectionState(cached, max_bandwidth_resumption);
  }

 private:
  void ScheduleNextPacket(QuicTime sent_time, QuicTime::Delta transfer_time);
  void StopCatchingUp();

  const std::unique_ptr<SendAlgorithmInterface> sender_;
  // Waits up to this long are treated as no wait.
  const QuicTime::Delta alarm_granularity_;
  // Upper bound of a burst, in packets; a smaller congestion window lowers it when the connection
  // leaves quiescence.
  const uint32_t initial_packet_burst_;
  // Packets that may still leave unpaced.
  uint32_t burst_tokens_;
  // Set only while catching up after a delayed send; zero otherwise.
  QuicTime last_delayed_packet_sent_time_ = QuicTime::Zero();
  // Zero while burst tokens are being spent, so that pacing afterwards starts from the time of the
  // first paced send.
  QuicTime ideal_next_packet_send_time_ = QuicTime::Zero();
  // Set by the query that causes the delay.
  mutable bool was_last_send_delayed_ = false;
};

}  // namespace net
