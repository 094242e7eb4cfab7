/*
 * Takes a stream of bandwidth estimates and keeps the latest one that came at least three smoothed
 * round trips into a period without recovery, along with the largest. Entering recovery ends the
 * period but keeps the results already recorded.
 */
#include "net/quic/congestion_control/quic_sustained_bandwidth_recorder.h"

#include "base/logging.h"

namespace net {
namespace {

constexpr int kSustainedRoundTrips = 3;

}  // namespace

void QuicSustainedBandwidthRecorder::RecordEstimate(bool in_recovery, bool in_slow_start,
                                                    QuicBandwidth bandwidth, QuicTime estimate_time,
                                                    QuicWallTime wall_time, QuicTime::Delta srtt) {
  if (in_recovery) {
    is_recording_ = false;
    VLOG(1) << "Stopped recording at: " << estimate_time.ToDebuggingValue();
    return;
  }
  // The first estimate after recovery only opens the period; its bandwidth counts for neither
  // result.
  if (!is_recording_) {
    period_start_ = estimate_time;
    is_recording_ = true;
    VLOG(1) << "Started recording at: " << period_start_.ToDebuggingValue();
    return;
  }

  // With an srtt of 50 ms, estimates count from 150 ms into the period.
  if (estimate_time.Subtract(period_start_) >= srtt.Multiply(kSustainedRoundTrips)) {
    has_estimate_ = true;
    estimate_taken_in_slow_start_ = in_slow_start;
    bandwidth_estimate_ = bandwidth;
    VLOG(1) << "New sustained bandwidth estimate (KBytes/s): " << bandwidth.ToKBytesPerSecond();
  }
  if (bandwidth > max_bandwidth_estimate_) {
    max_bandwidth_estimate_ = bandwidth;
    max_bandwidth_unix_seconds_ = static_cast<int64_t>(wall_time.ToUNIXSeconds());
    VLOG(1) << "New max bandwidth estimate (KBytes/s): " << bandwidth.ToKBytesPerSecond();
  }
}

}  // namespace net
