#pragma once

#include <cstdint>

#include "net/quic/quic_time.h"

namespace net {

class QuicClock;

// The CUBIC rule: after a loss the window follows a cubic curve of time that is flat at the window
// where the loss happened, and never falls below what Reno connections would have reached. Cubic
// and CubicBytes choose the unit of a window. Owned by a sender; the protocol thread only.
class CubicCurve {
 public:
  // For this long, an unchanged window is answered from the last computation.
  static constexpr QuicTime::Delta MaxCubicTimeInterval() {
    return QuicTime::Delta::FromMilliseconds(30);
  }

  // Forgets everything but the number of connections.
  void Reset() { state_ = {}; }
  void SetNumConnections(int num_connections) { num_connections_ = num_connections; }

  // The factor by which a loss cuts the window when only one emulated connection backs off.
  float Beta() const;
  // The growth in packets for each round trip that is fair to Reno at that cut.
  float Alpha() const;

  uint64_t CongestionWindowAfterPacketLoss(uint64_t window);

 protected:
  struct State {
    QuicTime epoch = QuicTime::Zero();  // When the present period of growth began.
    QuicTime last_update_time = QuicTime::Zero();
    uint64_t last_window = 0;
    uint64_t last_max_window = 0;
    uint64_t acked_count = 0;  // Not yet turned into growth of the TCP estimate.
    uint64_t estimated_tcp_window = 0;
    uint64_t origin_point_window = 0;
    uint32_t time_to_origin_point = 0;  // In 1/1024 s.
    uint64_t last_target_window = 0;
  };

  // `segment_size` is one packet in the unit of a window.
  CubicCurve(const QuicClock* clock, uint64_t segment_size)
      : clock_(clock), segment_size_(segment_size) {}
  ~CubicCurve() = default;

  // Counts an ack and moves the target along the curve. False when the last target still holds.
  bool AdvanceTarget(uint64_t acked, uint64_t window, QuicTime::Delta min_rtt);
  uint64_t TargetWindow() const;

  State state_;

 private:
  void StartEpoch(QuicTime now, uint64_t acked, uint64_t window);
  uint64_t WindowAt(QuicTime::Delta since_epoch) const;

  const QuicClock* const clock_;
  const uint64_t segment_size_;
  int num_connections_ = 2;
};

}  // namespace net
