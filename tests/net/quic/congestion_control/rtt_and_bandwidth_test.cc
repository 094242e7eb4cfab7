/*
 * Feeds hand-made samples to the RTT statistics, the bandwidth type and the sustained-bandwidth
 * recorder, and compares the results with values worked out by hand. Time is passed in with each
 * sample, so nothing waits or reads a clock. The expected numbers fix rounding and the order of
 * updates as well as the formulas, so a harmless-looking rearrangement of the arithmetic can fail
 * here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/quic/congestion_control/quic_sustained_bandwidth_recorder.h"
#include "net/quic/congestion_control/rtt_stats.h"
#include "net/quic/quic_bandwidth.h"
#include "support/log_capture.h"

namespace net {

// Stays outside the unnamed namespace, inside which it would be a different type from the
// net::RttStatsPeer that other code can name.
class RttStatsPeer {
 public:
  static int64_t RecentMinMs(const RttStats& stats) {
    return stats.recent_min_rtt_.rtt.ToMilliseconds();
  }
};

namespace {

using Delta = QuicTime::Delta;

constexpr Delta Ms(int64_t ms) { return Delta::FromMilliseconds(ms); }
constexpr QuicTime At(int64_t ms) { return QuicTime::Zero() + Ms(ms); }

void Sample(RttStats& stats, Delta send_delta, Delta ack_delay = Ms(0), QuicTime now = At(1)) {
  stats.UpdateRtt(send_delta, ack_delay, now, /*connection_id=*/1, /*layer=*/1);
}

TEST(RttStats, SubtractsThePeersDelayUnlessItIsImplausible) {
  // A delay of 10 ms is taken off the 80, but one of 80 would leave nothing and an infinite one
  // makes no sense, so both are ignored. The minimum keeps the raw 80 in each case.
  const struct {
    Delta ack_delay, expected;
  } kCases[] = {{Ms(10), Ms(70)}, {Ms(80), Ms(80)}, {Delta::Infinite(), Ms(80)}};
  for (const auto& c : kCases) {
    RttStats stats;
    Sample(stats, Ms(80), c.ack_delay);
    EXPECT_EQ(stats.smoothed_rtt(), c.expected);
    EXPECT_EQ(stats.mean_deviation(), c.expected.Multiply(0.5));
    EXPECT_EQ(stats.min_rtt(), Ms(80));
  }
}

TEST(RttStats, BlendsLaterSamplesAndExpiresToTheLatest) {
  RttStats stats;
  Sample(stats, Ms(100));
  Sample(stats, Ms(200));
  // 7/8 of 100 ms plus 1/8 of 200 ms. The deviation is 3/4 of the first 50 ms plus 1/4 of the 100
  // ms between the sample and the old average, so it must be updated before the average is.
  EXPECT_EQ(stats.smoothed_rtt().ToMicroseconds(), 112'500);
  EXPECT_EQ(stats.mean_deviation().ToMicroseconds(), 62'500);
  EXPECT_EQ(stats.min_rtt(), Ms(100));

  stats.ExpireSmoothedMetrics();
  EXPECT_EQ(stats.smoothed_rtt(), Ms(200));
  // The distance from the latest sample to the old average, 200 - 112.5 ms, which exceeds the 62.5
  // ms held before.
  EXPECT_EQ(stats.mean_deviation().ToMicroseconds(), 87'500);
}

TEST(RttStats, LogsBlendedValuesInHexadecimalForEachLayer) {
  const int min_level = logging::GetMinLogLevel();
  logging::SetMinLogLevel(-1);
  const test::LogCapture log;
  for (int layer : {1, 2}) {
    RttStats stats;
    stats.UpdateRtt(Ms(100), Ms(0), At(1), /*connection_id=*/0x1f, layer);
    stats.UpdateRtt(Ms(200), Ms(0), At(2), /*connection_id=*/0x1f, layer);
  }
  // Put back before the check, so that a failure cannot leave the lower level to later tests.
  logging::SetMinLogLevel(min_level);
  // 1b774 is 112'500 and f424 is 62'500, as in the test above. A first sample blends nothing and
  // logs nothing, hence two lines for each layer.
  EXPECT_THAT(log.messages(),
              testing::ElementsAre("connection_id: 0x1f L1 smoothed_rtt(us): 1b774",
                                   "connection_id: 0x1f L1 mean_deviation(us): f424",
                                   "connection_id: 0x1f L2 smoothed_rtt(us): 1b774",
                                   "connection_id: 0x1f L2 mean_deviation(us): f424"));
}

TEST(RttStats, IgnoresUnusableValues) {
  RttStats stats;
  for (Delta bad : {Ms(0), Ms(-1), Delta::Infinite()}) Sample(stats, bad);
  stats.set_initial_rtt_us(0);
  EXPECT_TRUE(stats.min_rtt().IsZero());
  // The initial RTT of 0 was refused too, so the default of 100 ms still stands.
  EXPECT_EQ(stats.SmoothedOrInitialRtt(), Ms(100));
}

TEST(RttStats, RecentMinimumAgesOutAndCanBeResampled) {
  RttStats stats;
  stats.set_recent_min_rtt_window(Ms(100));
  // The RTT rises by 10 ms every 26 ms, a little over a quarter of the window.
  const int64_t kRecentMin[] = {10, 10, 10, 10, 30, 30};
  // At 1104 the 10 ms sample from 1000 is older than the window. The minimum then goes to 30,
  // although 20 was seen 78 ms earlier: the window is tracked approximately and not by keeping
  // every sample.
  for (int i = 0; i < 6; ++i) {
    Sample(stats, Ms(10 + 10 * i), Ms(0), At(1000 + 26 * i));
    EXPECT_EQ(RttStatsPeer::RecentMinMs(stats), kRecentMin[i]) << i;
  }
  // The next two samples alone decide the new recent minimum, so it may rise from 30 to 80, while
  // the overall minimum stays at 10.
  stats.SampleNewRecentMinRtt(2);
  Sample(stats, Ms(80), Ms(0), At(1131));
  Sample(stats, Ms(90), Ms(0), At(1132));
  EXPECT_EQ(RttStatsPeer::RecentMinMs(stats), 80);
  EXPECT_EQ(stats.min_rtt(), Ms(10));
}

TEST(QuicBandwidth, ConvertsWithTruncation) {
  // 14'600 bytes in 100 ms are 146'000 bytes or 1'168'000 bits a second. Half that time carries
  // 7300 bytes, which truncate to 7 kilobytes.
  const auto rate = QuicBandwidth::FromBytesAndTimeDelta(14'600, Ms(100));
  EXPECT_EQ(rate, QuicBandwidth::FromKBitsPerSecond(1168));
  EXPECT_EQ(rate, QuicBandwidth::FromKBytesPerSecond(146));
  EXPECT_EQ(rate.ToBytesPerPeriod(Ms(50)), 7300u);
  EXPECT_EQ(rate.ToKBytesPerPeriod(Ms(50)), 7u);
  EXPECT_EQ(rate.Scale(10).TransferTime(1460), Ms(1));
  EXPECT_EQ(rate.Add(rate).Subtract(rate), rate);
  // A zero rate gives a time of zero instead of a division by zero.
  EXPECT_EQ(QuicBandwidth::Zero().TransferTime(1460), Ms(0));
  EXPECT_EQ(QuicBandwidth::FromBitsPerSecond(7999).ToKBytesPerSecond(), 0);
  EXPECT_EQ(QuicBandwidth::FromBitsPerSecond(-8000).ToKBytesPerSecond(), -1);
}

TEST(QuicBandwidth, ScalesInSinglePrecisionAndSaturates) {
  // 2^24 + 1 is the first whole number that a float cannot hold, so even scaling by 1 loses the
  // last bit.
  EXPECT_EQ(QuicBandwidth::FromBitsPerSecond((1 << 24) + 1).Scale(1).ToBitsPerSecond(), 1 << 24);
  const auto infinite = QuicBandwidth::FromBitsPerSecond(kQuicInfiniteBandwidth);
  EXPECT_EQ(infinite.Scale(2), infinite);
}

TEST(QuicSustainedBandwidthRecorder, NeedsThreeRoundTripsOutsideRecovery) {
  // Three round trips of 100 ms are 300 ms. The step at 1000 only starts the period, so its 900
  // counts for nothing; 1299 can raise the maximum but is 1 ms too early for the sustained value,
  // which 1300 sets. Recovery at 1400 ends the period, 2000 starts another, and 2299 is again 1 ms
  // short.
  const struct {
    int64_t ms;
    bool in_recovery;
    int64_t bits, sustained, max;
  } kSteps[] = {{1000, false, 900, 0, 0},     {1299, false, 200, 0, 200},
                {1300, false, 100, 100, 200}, {1400, true, 900, 100, 200},
                {2000, false, 900, 100, 200}, {2299, false, 300, 100, 300}};
  QuicSustainedBandwidthRecorder recorder;
  for (const auto& step : kSteps) {
    recorder.RecordEstimate(step.in_recovery, /*in_slow_start=*/true,
                            QuicBandwidth::FromBitsPerSecond(step.bits), At(step.ms),
                            QuicWallTime::FromUNIXSeconds(step.ms), Ms(100));
    EXPECT_EQ(recorder.bandwidth_estimate().ToBitsPerSecond(), step.sustained) << step.ms;
    EXPECT_EQ(recorder.max_bandwidth_estimate().ToBitsPerSecond(), step.max) << step.ms;
  }
  EXPECT_TRUE(recorder.has_estimate() && recorder.estimate_taken_in_slow_start());
  EXPECT_EQ(recorder.max_bandwidth_unix_seconds(), 2299);
}

}  // namespace
}  // namespace net
