/*
 * Watches the RTT during slow start in rounds, each ending when the last packet sent before it
 * began is acknowledged. The first eight samples of a round give its minimum, which is compared
 * once with the path's minimum plus a tolerance. A rise that is found stays found until Restart().
 */
#include "net/quic/congestion_control/hybrid_slow_start.h"

#include <algorithm>

#include "base/logging.h"

namespace net {
namespace {

constexpr uint64_t kLowWindow = 16;
constexpr uint32_t kSamplesPerRound = 8;
constexpr int64_t kHybridStartDelayMinThresholdUs = 4'000;
constexpr int64_t kHybridStartDelayMaxThresholdUs = 16'000;

// An eighth of the minimum, within limits: 100 ms tolerates 12.5 ms, 20 ms is raised to 4 ms, and
// 200 ms is cut to 16 ms.
QuicTime::Delta ToleratedIncrease(QuicTime::Delta min_rtt) {
  return QuicTime::Delta::FromMicroseconds(std::clamp(min_rtt.ToMicroseconds() / 8,
                                                      kHybridStartDelayMinThresholdUs,
                                                      kHybridStartDelayMaxThresholdUs));
}

}  // namespace

void HybridSlowStart::Restart() {
  started_ = false;
  delay_increase_found_ = false;
}

// Leaves delay_increase_found_ alone, so a new round does not undo an earlier finding.
void HybridSlowStart::StartReceiveRound(uint64_t last_sent) {
  VLOG(1) << "Reset hybrid slow start @" << last_sent;
  end_packet_number_ = last_sent;
  round_min_rtt_ = QuicTime::Delta::Zero();
  rtt_sample_count_ = 0;
  started_ = true;
}

bool HybridSlowStart::ShouldExitSlowStart(QuicTime::Delta latest_rtt, QuicTime::Delta min_rtt,
                                          uint64_t congestion_window) {
  if (!started_) StartReceiveRound(last_sent_packet_number_);
  if (delay_increase_found_) return true;

  // Later samples of a round include the queue that the round itself has built.
  if (++rtt_sample_count_ > kSamplesPerRound) return false;
  // Zero marks a round without samples yet.
  if (round_min_rtt_.IsZero() || round_min_rtt_ > latest_rtt) round_min_rtt_ = latest_rtt;
  if (rtt_sample_count_ < kSamplesPerRound) return false;

  delay_increase_found_ = round_min_rtt_ > min_rtt + ToleratedIncrease(min_rtt);
  return delay_increase_found_ && congestion_window >= kLowWindow;
}

}  // namespace net
