/*
 * Turns RTT samples into a smoothed RTT, a mean deviation, a lifetime minimum and a minimum over a
 * recent window. UpdateRtt() drives all of them, feeding the minima the raw sample and the
 * averages the sample less the peer's ack delay. The recent minimum keeps two later candidates in
 * reserve, so that when it ages out a replacement is at hand without a history of samples.
 */
#include "net/quic/congestion_control/rtt_stats.h"

#include <cstdlib>

#include "base/logging.h"

namespace net {
namespace {

constexpr double kSampleWeight = 0.125;
constexpr double kSmoothedWeight = 0.875;
constexpr float kDifferenceWeight = 0.25f;
constexpr float kDeviationWeight = 0.75f;
constexpr double kHalfWindow = 0.5;
constexpr double kQuarterWindow = 0.25;

int64_t DistanceUs(QuicTime::Delta a, QuicTime::Delta b) {
  return std::abs(a.Subtract(b).ToMicroseconds());
}

void LogMetric(uint64_t connection_id, int layer, const char* name, QuicTime::Delta value) {
  VLOG(1) << "connection_id: 0x" << std::hex << connection_id << (layer == 1 ? " L1 " : " L2 ")
          << name << "(us): " << value.ToMicroseconds();
}

}  // namespace

void RttStats::UpdateRtt(QuicTime::Delta send_delta, QuicTime::Delta ack_delay, QuicTime now,
                         uint64_t connection_id, int layer) {
  if (send_delta.IsInfinite() || send_delta <= QuicTime::Delta::Zero()) {
    LOG(WARNING) << "Ignoring measured send_delta, because it's is "
                 << "either infinite, zero, or negative.  send_delta = "
                 << send_delta.ToMicroseconds();
    return;
  }

  // The minima ignore the peer's delay: a wrong claim would lower them for good.
  if (min_rtt_.IsZero() || min_rtt_ > send_delta) min_rtt_ = send_delta;
  UpdateRecentMinRtt(send_delta, now);

  // A claimed delay that would leave nothing is ignored: 100 ms less 25 ms gives 75 ms, but with a
  // claim of 120 ms the sample stays 100 ms.
  latest_rtt_ = send_delta > ack_delay ? send_delta.Subtract(ack_delay) : send_delta;
  if (smoothed_rtt_.IsZero()) {
    smoothed_rtt_ = latest_rtt_;
    mean_deviation_ = QuicTime::Delta::FromMicroseconds(latest_rtt_.ToMicroseconds() / 2);
    return;
  }

  // The deviation must come first, because it measures the distance from the old smoothed RTT.
  // With 100 ms smoothed, 50 ms deviation and a sample of 140 ms, the deviation becomes 47.5 ms
  // and the smoothed RTT 105 ms.
  const float deviation_us =
      kDeviationWeight * static_cast<float>(mean_deviation_.ToMicroseconds()) +
      kDifferenceWeight * static_cast<float>(DistanceUs(smoothed_rtt_, latest_rtt_));
  mean_deviation_ = QuicTime::Delta::FromMicroseconds(static_cast<int64_t>(deviation_us));
  smoothed_rtt_ = smoothed_rtt_.Multiply(kSmoothedWeight).Add(latest_rtt_.Multiply(kSampleWeight));
  LogMetric(connection_id, layer, "smoothed_rtt", smoothed_rtt_);
  LogMetric(connection_id, layer, "mean_deviation", mean_deviation_);
}

// Only raises the metrics. With 100 ms smoothed, 20 ms deviation and a latest sample of 160 ms,
// they become 160 ms and 60 ms; the deviation again needs the old smoothed value.
void RttStats::ExpireSmoothedMetrics() {
  mean_deviation_ = QuicTime::Delta::Max(
      mean_deviation_, QuicTime::Delta::FromMicroseconds(DistanceUs(smoothed_rtt_, latest_rtt_)));
  smoothed_rtt_ = QuicTime::Delta::Max(smoothed_rtt_, latest_rtt_);
}

// The present minimum stays in use until the run of samples is complete. Its result then replaces
// all three held samples, even if it is higher.
void RttStats::SampleNewRecentMinRtt(uint32_t num_samples) {
  samples_remaining_ = num_samples;
  new_min_rtt_ = {};
}

void RttStats::set_initial_rtt_us(int64_t initial_rtt_us) {
  if (initial_rtt_us <= 0) {
    LOG(ERROR) << "Attempt to set initial rtt to <= 0.";
    return;
  }
  initial_rtt_us_ = initial_rtt_us;
}

// The three held samples never decrease in RTT from recent to half to quarter. A new low therefore
// also overwrites every candidate after it, since an older and larger one could no longer win.
void RttStats::UpdateRecentMinRtt(QuicTime::Delta rtt, QuicTime now) {
  const RttSample sample{rtt, now};
  if (samples_remaining_ > 0) ContinueSamplingRun(sample);

  if (recent_min_rtt_.rtt.IsZero() || rtt <= recent_min_rtt_.rtt) {
    recent_min_rtt_ = half_window_rtt_ = quarter_window_rtt_ = sample;
  } else if (rtt <= half_window_rtt_.rtt) {
    half_window_rtt_ = quarter_window_rtt_ = sample;
  } else if (rtt <= quarter_window_rtt_.rtt) {
    quarter_window_rtt_ = sample;
  }
  ExpireRecentMinRtt(sample);
}

void RttStats::ContinueSamplingRun(RttSample sample) {
  if (new_min_rtt_.rtt.IsZero() || sample.rtt <= new_min_rtt_.rtt) new_min_rtt_ = sample;
  if (--samples_remaining_ == 0) {
    recent_min_rtt_ = half_window_rtt_ = quarter_window_rtt_ = new_min_rtt_;
  }
}

// Each expired sample is replaced by the next candidate, and the newest sample fills the last
// place. Candidates are renewed after a half and a quarter of the window, which keeps them younger
// than the minimum they may replace.
void RttStats::ExpireRecentMinRtt(RttSample sample) {
  const auto is_older = [&](const RttSample& held, QuicTime::Delta age) {
    return held.time < sample.time.Subtract(age);
  };
  if (is_older(recent_min_rtt_, recent_min_rtt_window_)) {
    recent_min_rtt_ = half_window_rtt_;
    half_window_rtt_ = quarter_window_rtt_;
    quarter_window_rtt_ = sample;
  } else if (is_older(half_window_rtt_, recent_min_rtt_window_.Multiply(kHalfWindow))) {
    half_window_rtt_ = quarter_window_rtt_;
    quarter_window_rtt_ = sample;
  } else if (is_older(quarter_window_rtt_, recent_min_rtt_window_.Multiply(kQuarterWindow))) {
    quarter_window_rtt_ = sample;
  }
}

}  // namespace net
