#pragma once

#include <cstdint>

#include "net/quic/congestion_control/cubic_curve.h"
#include "net/quic/quic_types.h"

namespace net {

// CUBIC growth of a window counted in bytes. Owned by a TcpCubicBytesSender; the protocol thread
// only.
class CubicBytes : public CubicCurve {
 public:
  explicit CubicBytes(const QuicClock* clock) : CubicCurve(clock, kDefaultTCPMSS) {}

  // The result is not capped; the sender does that.
  uint64_t CongestionWindowAfterAck(uint64_t acked_bytes, uint64_t window, QuicTime::Delta min_rtt);

 private:
  void GrowTcpEstimate();
};

}  // namespace net
