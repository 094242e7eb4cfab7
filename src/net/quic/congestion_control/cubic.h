#pragma once

#include <cstdint>

#include "net/quic/congestion_control/cubic_curve.h"

namespace net {

// CUBIC growth of a window counted in packets. Owned by a TcpCubicSender; the protocol thread only.
class Cubic : public CubicCurve {
 public:
  explicit Cubic(const QuicClock* clock) : CubicCurve(clock, /*segment_size=*/1) {}

  // Time in which the sender did not fill its window must not count as growth.
  void OnApplicationLimited() { state_.epoch = QuicTime::Zero(); }

  // The result is not capped; the sender does that.
  uint64_t CongestionWindowAfterAck(uint64_t window, QuicTime::Delta min_rtt);

 private:
  void GrowTcpEstimate();
};

}  // namespace net
