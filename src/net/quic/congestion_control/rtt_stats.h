#pragma once

#include <cstdint>

#include "net/quic/quic_time.h"

namespace net {

// One connection's round-trip time estimate. Owned by the sent packet manager; the connection's
// protocol thread only.
class RttStats {
 public:
  static constexpr int64_t kInitialRttUs = 100'000;

  // Takes one sample. `ack_delay` is the time for which the peer says it held the ack back.
  // `connection_id` and `layer` only label the log lines.
  void UpdateRtt(QuicTime::Delta send_delta, QuicTime::Delta ack_delay, QuicTime now,
                 uint64_t connection_id, int layer);

  // Makes the smoothed values at least as pessimistic as the latest sample.
  void ExpireSmoothedMetrics();

  // The minimum of the next `num_samples` samples will replace the recent minimum.
  void SampleNewRecentMinRtt(uint32_t num_samples);

  void set_initial_rtt_us(int64_t initial_rtt_us);
  void set_recent_min_rtt_window(QuicTime::Delta window) { recent_min_rtt_window_ = window; }

  // Each of these four is zero until the first sample.
  QuicTime::Delta latest_rtt() const { return latest_rtt_; }
  QuicTime::Delta min_rtt() const { return min_rtt_; }
  QuicTime::Delta smoothed_rtt() const { return smoothed_rtt_; }
  QuicTime::Delta mean_deviation() const { return mean_deviation_; }

  int64_t initial_rtt_us() const { return initial_rtt_us_; }

  QuicTime::Delta SmoothedOrInitialRtt() const {
    return smoothed_rtt_.IsZero() ? QuicTime::Delta::FromMicroseconds(initial_rtt_us_)
                                  : smoothed_rtt_;
  }

 private:
  friend class RttStatsPeer;

  struct RttSample {
    QuicTime::Delta rtt = QuicTime::Delta::Zero();
    QuicTime time = QuicTime::Zero();
  };

  void UpdateRecentMinRtt(QuicTime::Delta rtt, QuicTime now);
  void ContinueSamplingRun(RttSample sample);
  void ExpireRecentMinRtt(RttSample sample);

  QuicTime::Delta latest_rtt_ = QuicTime::Delta::Zero();
  QuicTime::Delta min_rtt_ = QuicTime::Delta::Zero();
  QuicTime::Delta smoothed_rtt_ = QuicTime::Delta::Zero();
  QuicTime::Delta mean_deviation_ = QuicTime::Delta::Zero();
  int64_t initial_rtt_us_ = kInitialRttUs;

  RttSample new_min_rtt_;
  uint32_t samples_remaining_ = 0;
  QuicTime::Delta recent_min_rtt_window_ = QuicTime::Delta::Infinite();
  RttSample recent_min_rtt_;
  RttSample half_window_rtt_;
  RttSample quarter_window_rtt_;
};

}  // namespace net
