#pragma once

#include <cstdint>

#include "net/quic/congestion_control/cubic_bytes.h"
#include "net/quic/congestion_control/tcp_sender_base.h"

namespace net {

// The sender whose window counts bytes, for peers that ask for it. Owned by the sent packet manager
// or its pacing sender; the protocol thread only.
class TcpCubicBytesSender final : public TcpSenderBase {
 public:
  // The two windows are in packets.
  TcpCubicBytesSender(const QuicClock* clock, const RttStats* rtt_stats, bool reno,
                      uint64_t initial_window, uint64_t max_window, QuicConnectionStats* stats)
      : TcpSenderBase(WindowUnit::kBytes, rtt_stats, reno, initial_window, max_window, stats),
        cubic_(clock) {}

 private:
  CubicCurve& cubic() override { return cubic_; }
  uint64_t CubicWindowAfterAck(uint64_t acked_bytes, QuicTime::Delta min_rtt) override {
    return cubic_.CongestionWindowAfterAck(acked_bytes, window(), min_rtt);
  }

  CubicBytes cubic_;
};

}  // namespace net
