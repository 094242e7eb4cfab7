#pragma once

#include <cstdint>

#include "net/quic/quic_bandwidth.h"
#include "net/quic/quic_time.h"

namespace net {

// Remembers the bandwidth that a sender held for three round trips outside recovery, and the
// largest it ever estimated. Owned by the sent packet manager; the protocol thread only.
class QuicSustainedBandwidthRecorder {
 public:
  void RecordEstimate(bool in_recovery, bool in_slow_start, QuicBandwidth bandwidth,
                      QuicTime estimate_time, QuicWallTime wall_time, QuicTime::Delta srtt);

  bool has_estimate() const { return has_estimate_; }
  bool estimate_taken_in_slow_start() const { return estimate_taken_in_slow_start_; }
  QuicBandwidth bandwidth_estimate() const { return bandwidth_estimate_; }
  QuicBandwidth max_bandwidth_estimate() const { return max_bandwidth_estimate_; }
  int64_t max_bandwidth_unix_seconds() const { return max_bandwidth_unix_seconds_; }

 private:
  bool has_estimate_ = false;
  bool is_recording_ = false;
  bool estimate_taken_in_slow_start_ = false;
  QuicBandwidth bandwidth_estimate_;
  QuicBandwidth max_bandwidth_estimate_;
  int64_t max_bandwidth_unix_seconds_ = 0;
  QuicTime period_start_ = QuicTime::Zero();
};

}  // namespace net
