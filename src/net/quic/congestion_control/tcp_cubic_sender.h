#pragma once

#include <cstdint>

#include "net/quic/congestion_control/cubic.h"
#include "net/quic/congestion_control/tcp_sender_base.h"

namespace net {

// The sender whose window counts packets; every connection starts with one. Owned by the sent
// packet manager or its pacing sender; the protocol thread only.
class TcpCubicSender final : public TcpSenderBase {
 public:
  // The two windows are in packets.
  TcpCubicSender(const QuicClock* clock, const RttStats* rtt_stats, bool reno,
                 uint64_t initial_window, uint64_t max_window, QuicConnectionStats* stats)
      : TcpSenderBase(WindowUnit::kPackets, rtt_stats, reno, initial_window, max_window, stats),
        cubic_(clock) {}
  ~TcpCubicSender() override;

 private:
  CubicCurve& cubic() override { return cubic_; }
  uint64_t CubicWindowAfterAck(uint64_t /*acked_bytes*/, QuicTime::Delta min_rtt) override {
    return cubic_.CongestionWindowAfterAck(window(), min_rtt);
  }
  void OnApplicationLimited() override;

  Cubic cubic_;
};

}  // namespace net
