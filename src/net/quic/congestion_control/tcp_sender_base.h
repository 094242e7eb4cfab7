#pragma once

#include <cstdint>

#include "net/quic/congestion_control/hybrid_slow_start.h"
#include "net/quic/congestion_control/prr_sender.h"
#include "net/quic/congestion_control/send_algorithm_interface.h"

namespace net {

class CubicCurve;

// TCP congestion control: slow start, then CUBIC or Reno growth, one cut for each window with
// losses, and proportional rate reduction in recovery. A subclass chooses whether windows count
// packets or bytes. Owned by the sent packet manager or its pacing sender; protocol thread only.
class TcpSenderBase : public SendAlgorithmInterface {
 public:
  TcpSenderBase(const TcpSenderBase&) = delete;
  TcpSenderBase& operator=(const TcpSenderBase&) = delete;

  void SetFromConfig(const QuicConfig& config, Perspective perspective) override;
  void SetNumEmulatedConnections(int num_connections) override;
  void SetMaxCongestionWindow(uint64_t bytes) override;
  void OnCongestionEvent(bool rtt_updated, uint64_t bytes_in_flight,
                         const CongestionVector& acked_packets,
                         const CongestionVector& lost_packets) override;
  bool OnPacketSent(QuicTime sent_time, uint64_t bytes_in_flight, uint64_t packet_number,
                    uint64_t bytes, HasRetransmittableData retransmittable) override;
  void OnRetransmissionTimeout(bool packets_retransmitted) override;
  QuicTime::Delta TimeUntilSend(QuicTime now, uint64_t bytes_in_flight,
                                HasRetransmittableData retransmittable) const override;
  QuicBandwidth PacingRate() const override;
  QuicBandwidth BandwidthEstimate() const override;
  QuicTime::Delta RetransmissionDelay() const override;
  uint64_t GetCongestionWindow() const final { return WindowToBytes(window_); }
  bool InSlowStart() const final { return window_ < slow_start_threshold_; }
  bool InRecovery() const final {
    return largest_acked_ != 0 && largest_acked_ <= largest_sent_at_last_cutback_;
  }
  uint64_t GetSlowStartThreshold() const final { return WindowToBytes(slow_start_threshold_); }
  CongestionControlType GetCongestionControlType() const override;
  void ResumeConnectionState(const CachedNetworkParameters& cached,
                             bool max_bandwidth_resumption) override;

 protected:
  enum class WindowUnit { kPackets, kBytes };

  // The two windows are given in packets, whatever the unit.
  TcpSenderBase(WindowUnit unit, const RttStats* rtt_stats, bool reno, uint64_t initial_window,
                uint64_t max_window, QuicConnectionStats* stats);

  virtual CubicCurve& cubic() = 0;
  virtual uint64_t CubicWindowAfterAck(uint64_t acked_bytes, QuicTime::Delta min_rtt) = 0;
  // An ack arrived while the window was not the limit.
  virtual void OnApplicationLimited() {}

  uint64_t window() const { return window_; }

 private:
  void OnPacketLost(uint64_t packet_number, uint64_t bytes_in_flight);
  void OnPacketAcked(uint64_t packet_number, uint64_t acked_bytes, uint64_t bytes_in_flight);
  void MaybeIncreaseCwnd(uint64_t acked_bytes, uint64_t bytes_in_flight);
  void IncreaseRenoWindow();
  bool IsCwndLimited(uint64_t bytes_in_flight) const;
  float RenoBeta() const;
  void LogWindow(const char* event) const;

  bool counts_packets() const { return unit_ == WindowUnit::kPackets; }
  uint64_t PacketsToWindow(uint64_t packets) const {
    return counts_packets() ? packets : packets * kDefaultTCPMSS;
  }
  uint64_t WindowToBytes(uint64_t window) const {
    return counts_packets() ? window * kDefaultTCPMSS : window;
  }
  // Not the inverse of WindowToBytes(): this direction counts a packet as 1452 bytes.
  uint64_t BytesToWindow(uint64_t bytes) const {
    return counts_packets() ? bytes / kMaxPacketSize : bytes;
  }
  uint64_t window_in_packets() const { return GetCongestionWindow() / kDefaultTCPMSS; }

  const WindowUnit unit_;
  const bool reno_;
  const RttStats* const rtt_stats_;
  QuicConnectionStats* const stats_;
  HybridSlowStart hybrid_slow_start_;
  PrrSender prr_;

  uint64_t largest_sent_ = 0;
  uint64_t largest_acked_ = 0;
  uint64_t largest_sent_at_last_cutback_ = 0;
  uint64_t acks_since_reno_increase_ = 0;

  // These four are in the sender's unit.
  uint64_t window_;
  uint64_t min_window_;
  uint64_t max_window_;
  uint64_t slow_start_threshold_;

  uint32_t num_connections_ = 2;
  // Four packets may be in flight however small the window is.
  bool min4_mode_ = false;
  bool last_cutback_exited_slow_start_ = false;
};

}  // namespace net
