/*
 * Answers each ack with the larger of the cubic target and a Reno estimate, both in bytes. Acks
 * that arrive while the last target still holds pile up in acked_count until the next
 * recomputation.
 */
#include "net/quic/congestion_control/cubic_bytes.h"

#include "base/logging.h"

namespace net {

uint64_t CubicBytes::CongestionWindowAfterAck(uint64_t acked_bytes, uint64_t window,
                                              QuicTime::Delta min_rtt) {
  if (AdvanceTarget(acked_bytes, window, min_rtt)) {
    GrowTcpEstimate();
    VLOG(1) << "Target congestion_window: " << TargetWindow();
  }
  return TargetWindow();
}

void CubicBytes::GrowTcpEstimate() {
  const auto estimate = static_cast<float>(state_.estimated_tcp_window);
  // Acking one whole estimate's worth of bytes adds Alpha() segments; half of that adds half as
  // much.
  const float growth =
      static_cast<float>(state_.acked_count) * (Alpha() * float{kDefaultTCPMSS}) / estimate;
  state_.estimated_tcp_window = static_cast<uint64_t>(estimate + growth);
  state_.acked_count = 0;
}

}  // namespace net
