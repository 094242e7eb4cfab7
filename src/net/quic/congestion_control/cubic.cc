/*
 * Answers each ack with the larger of the cubic curve's target and an estimate of the window Reno
 * would have reached, both in packets.
 */
#include "net/quic/congestion_control/cubic.h"

#include "base/logging.h"

namespace net {

uint64_t Cubic::CongestionWindowAfterAck(uint64_t window, QuicTime::Delta min_rtt) {
  if (AdvanceTarget(/*acked=*/1, window, min_rtt)) {
    GrowTcpEstimate();
    VLOG(1) << "Final target congestion_window: " << TargetWindow();
  }
  return TargetWindow();
}

void Cubic::GrowTcpEstimate() {
  const float alpha = Alpha();
  while (true) {
    // At the default two connections alpha is about 0.97, so growing from 10 takes 10 acks and
    // from 11 takes 11; unused acks stay counted.
    const auto required =
        static_cast<uint64_t>(static_cast<float>(state_.estimated_tcp_window) / alpha);
    if (state_.acked_count < required) return;
    state_.acked_count -= required;
    ++state_.estimated_tcp_window;
  }
}

}  // namespace net
