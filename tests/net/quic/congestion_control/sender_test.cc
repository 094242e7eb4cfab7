/*
 * Checks the congestion window from its parts up to the whole: first the cubic curve and the
 * slow-start exit alone, then complete senders made by SendAlgorithmInterface::Create, and last a
 * PacingSender wrapped around one. A fake clock supplies the time, so curves and pacing gaps come
 * out exact. The fixture tells the sender how much is in flight with each call and keeps no
 * account of its own, so a test can claim any load it needs. Expected values are mostly whole
 * packets, truncated from bytes.
 */
#include <gtest/gtest.h>

#include <limits>
#include <memory>

#include "net/quic/congestion_control/cubic.h"
#include "net/quic/congestion_control/cubic_bytes.h"
#include "net/quic/congestion_control/hybrid_slow_start.h"
#include "net/quic/congestion_control/pacing_sender.h"
#include "net/quic/congestion_control/rtt_stats.h"
#include "net/quic/congestion_control/send_algorithm_interface.h"
#include "net/quic/connection/quic_connection_stats.h"
#include "net/quic/crypto/crypto_protocol.h"
#include "net/quic/quic_config.h"
#include "support/allocations/allocation_counter.h"
#include "support/quic/fake_clock.h"

namespace net {
namespace {

using Delta = QuicTime::Delta;

constexpr uint64_t kMss = 1460;
constexpr Delta Ms(int64_t ms) { return Delta::FromMilliseconds(ms); }

// The default cut is 0.85 and that for a single connection 0.7. As a float, 0.7 is slightly too
// small: 10 times it rounds to 7 in single precision, but in double precision it would stay below
// 7 and truncate to 6.
TEST(Cubic, CutsByBetaInSinglePrecision) {
  test::FakeClock clock;
  Cubic cubic(&clock);
  EXPECT_EQ(cubic.CongestionWindowAfterPacketLoss(100), 85u);
  EXPECT_EQ(cubic.CongestionWindowAfterPacketLoss(85), 72u);
  cubic.SetNumConnections(1);
  EXPECT_EQ(cubic.CongestionWindowAfterPacketLoss(10), 7u);
}

// 0.4 (t - 3.35 s)^3 packets around the window of the loss, rounded up.
TEST(Cubic, FollowsTheCurveThroughTheWindowOfTheLoss) {
  test::FakeClock clock;
  Cubic packets(&clock);
  CubicBytes bytes(&clock);
  packets.CongestionWindowAfterPacketLoss(100);
  bytes.CongestionWindowAfterPacketLoss(100 * kMss);
  const QuicTime start = clock.Now();
  // The 3.35 s are the cube root of (100 - 85) / 0.4, the time the curve takes from the cut back
  // to the old window. At 1 s it gives 100 - 0.4 × 2.35^3 = 94.8, so 95; at 10 s it gives 100 +
  // 0.4 × 6.65^3 = 217.6, so 218.
  const struct {
    int64_t ms;
    uint64_t window;
  } kPoints[] = {{0, 86}, {1000, 95}, {3000, 100}, {5000, 102}, {10'000, 218}};
  for (const auto& point : kPoints) {
    clock.AdvanceTo(start + Ms(point.ms));
    EXPECT_EQ(packets.CongestionWindowAfterAck(85, Ms(0)), point.window) << point.ms;
    EXPECT_EQ(bytes.CongestionWindowAfterAck(kMss, 85 * kMss, Ms(0)), point.window * kMss);
  }

  // An idle period starts the curve again.
  packets.OnApplicationLimited();
  // The new curve starts from the window passed in, not from the old maximum of 100.
  EXPECT_EQ(packets.CongestionWindowAfterAck(120, Ms(0)), 120u);
}

TEST(Cubic, CountsCachedAcksTowardsTheRenoEstimate) {
  test::FakeClock clock;
  Cubic packets(&clock);
  CubicBytes bytes(&clock);
  // The estimate grows after 102 acks, and again after 103 more.
  for (int i = 0; i < 202; ++i) {
    // The clock stands still, so the cached window comes back each time, but the acks must be
    // counted all the same.
    ASSERT_EQ(packets.CongestionWindowAfterAck(100, Ms(0)), 100u);
    bytes.CongestionWindowAfterAck(kMss, 100 * kMss, Ms(0));
  }
  clock.AdvanceTime(Ms(31));
  // The 203rd ack is past the 102 needed for one packet. The 205th, two calls later, completes 102
  // + 103 and brings the second.
  EXPECT_EQ(packets.CongestionWindowAfterAck(100, Ms(0)), 101u);
  // The byte version also credits part of a packet: 203 acks at about 102.8 for each packet make
  // 1.975 packets, or 2883 bytes on top of 146'000.
  EXPECT_EQ(bytes.CongestionWindowAfterAck(kMss, 100 * kMss, Ms(0)), 148'883u);
  clock.AdvanceTime(Ms(31));
  EXPECT_EQ(packets.CongestionWindowAfterAck(100, Ms(0)), 101u);
  clock.AdvanceTime(Ms(31));
  EXPECT_EQ(packets.CongestionWindowAfterAck(100, Ms(0)), 102u);
}

TEST(Cubic, AnOldEpochKeepsGrowingUntilItSaturates) {
  test::FakeClock clock;
  Cubic packets(&clock);
  CubicBytes bytes(&clock);
  // The first ack starts the curve's clock, so it must come before the time is advanced.
  packets.CongestionWindowAfterAck(10, Ms(0));
  bytes.CongestionWindowAfterAck(kMss, 10 * kMss, Ms(0));

  clock.AdvanceTime(Delta::FromSeconds(320));
  // The cube of 320 s times 410/1024, the integer form of 0.4, on top of the window of 10:
  // 13'120'010 packets.
  constexpr uint64_t kExpected = 10 + 320 * 320 * 320 / 1024 * 410;
  EXPECT_EQ(packets.CongestionWindowAfterAck(10, Ms(0)), kExpected);
  EXPECT_EQ(bytes.CongestionWindowAfterAck(kMss, 10 * kMss, Ms(0)), kExpected * kMss);

  clock.AdvanceTime(Delta::FromSeconds(365 * 86'400));
  // A year would ask for more than 10^22 packets, beyond 64 bits, so the result has to stop at the
  // maximum and not wrap.
  EXPECT_EQ(packets.CongestionWindowAfterAck(10, Ms(0)), std::numeric_limits<uint64_t>::max());
}

TEST(HybridSlowStart, ExitsOnTheEighthSampleOfARoundWhoseRttRose) {
  // The tolerated rise is an eighth of the minimum RTT, held between 4 and 16 ms: 20 allows 4, 80
  // allows 10, and 200 allows 16 instead of 25. A window below 16 packets never exits here.
  const struct {
    int64_t min_ms, round_ms;
    uint64_t window;
    bool exits;
  } kCases[] = {{20, 24, 16, false}, {20, 25, 16, true},    {80, 90, 16, false},
                {80, 91, 16, true},  {200, 216, 16, false}, {200, 217, 16, true},
                {20, 25, 15, false}};
  for (const auto& c : kCases) {
    HybridSlowStart slow_start;
    for (int i = 0; i < 7; ++i) {
      EXPECT_FALSE(slow_start.ShouldExitSlowStart(Ms(c.round_ms), Ms(c.min_ms), c.window));
    }
    // The round is judged by its smallest sample, so an eighth one of 999 ms must not tip it.
    EXPECT_EQ(slow_start.ShouldExitSlowStart(Ms(999), Ms(c.min_ms), c.window), c.exits)
        << c.round_ms;
  }
}

TEST(HybridSlowStart, JudgesEachRoundOnceAndRemembersUntilRestarted) {
  HybridSlowStart slow_start;
  const auto eight_samples = [&](int64_t ms) {
    for (int i = 0; i < 7; ++i) slow_start.ShouldExitSlowStart(Ms(ms), Ms(20), 20);
    return slow_start.ShouldExitSlowStart(Ms(ms), Ms(20), 20);
  };
  // Sent before the first sample, so that the round lasts until packet 30 is acknowledged. The ack
  // of 29 leaves it running, and a round already judged is not judged again.
  slow_start.OnPacketSent(30);
  EXPECT_FALSE(eight_samples(20));
  slow_start.OnPacketAcked(29, /*in_slow_start=*/true);
  EXPECT_FALSE(eight_samples(50));
  slow_start.OnPacketAcked(30, /*in_slow_start=*/true);
  EXPECT_TRUE(eight_samples(50));
  // Neither a low RTT nor a tiny window undoes the decision; only Restart does.
  EXPECT_TRUE(slow_start.ShouldExitSlowStart(Ms(20), Ms(20), 2));
  slow_start.Restart();
  EXPECT_FALSE(eight_samples(20));
}

// Drives a sender with full-size packets; windows and flights are given in packets.
class SenderTest : public testing::Test {
 protected:
  // Only the sender is replaced. RTT samples, counters and packet numbers carry over when a test
  // calls this again, and the sender keeps pointers to the clock and statistics, which are
  // declared before it and so outlive it.
  void Create(CongestionControlType type, uint64_t window) {
    sender_ = SendAlgorithmInterface::Create(&clock_, &rtt_, type, &stats_, window);
  }
  void Configure(const QuicTagVector& options, Perspective perspective = IS_SERVER) {
    QuicConfig config;
    config.SetInitialReceivedConnectionOptions(options);
    sender_->SetFromConfig(config, perspective);
  }
  void SampleRtt(int64_t ms) { rtt_.UpdateRtt(Ms(ms), Ms(0), clock_.Now(), 1, 1); }

  // Returns the packet's number, ready to be passed to Ack or Lose.
  uint64_t Send(uint64_t in_flight = 1) {
    EXPECT_TRUE(sender_->OnPacketSent(clock_.Now(), in_flight * kMss, ++last_sent_, kMss,
                                      HAS_RETRANSMITTABLE_DATA));
    return last_sent_;
  }
  // in_flight counts the packets before this ack, the acknowledged one included.
  void Ack(uint64_t number, uint64_t in_flight) {
    sender_->OnCongestionEvent(true, in_flight * kMss, {{number, kMss}}, {});
  }
  void Lose(uint64_t number, uint64_t in_flight) {
    sender_->OnCongestionEvent(false, in_flight * kMss, {}, {{number, kMss}});
  }
  // Zero means that a packet may go now, infinite that the window is full, and anything between is
  // a delay set by pacing.
  Delta Wait(uint64_t in_flight) const {
    return sender_->TimeUntilSend(clock_.Now(), in_flight * kMss, HAS_RETRANSMITTABLE_DATA);
  }
  uint64_t window() const { return sender_->GetCongestionWindow() / kMss; }
  uint64_t threshold() const { return sender_->GetSlowStartThreshold() / kMss; }

  test::FakeClock clock_;
  RttStats rtt_;
  QuicConnectionStats stats_;
  std::unique_ptr<SendAlgorithmInterface> sender_;
  uint64_t last_sent_ = 0;
};

class EverySenderTest : public SenderTest,
                        public testing::WithParamInterface<CongestionControlType> {};
INSTANTIATE_TEST_SUITE_P(, EverySenderTest,
                         testing::Values(kCubic, kCubicBytes, kReno, kRenoBytes));

TEST_P(EverySenderTest, SlowStartGrowsOnlyAWindowThatIsUsed) {
  Create(GetParam(), 32);
  EXPECT_EQ(sender_->GetCongestionControlType(), GetParam());
  EXPECT_EQ(sender_->GetCongestionWindow(), 46'720u);
  EXPECT_EQ(sender_->GetSlowStartThreshold(), 313'900u);
  EXPECT_EQ(Wait(31), Ms(0));
  EXPECT_EQ(Wait(32), Delta::Infinite());

  // Half of the window in flight does not count as using it; 17 of 32 does, and the ack then adds
  // a packet.
  Ack(Send(), 16);
  EXPECT_EQ(window(), 32u);
  Ack(Send(), 17);
  EXPECT_EQ(window(), 33u);
  // At a packet for each ack the window would reach 333. It stops at 215, the 313'900 bytes of the
  // threshold.
  for (int i = 0; i < 300; ++i) Ack(Send(), window());
  EXPECT_EQ(window(), 215u);
}

TEST_P(EverySenderTest, CutsOnceForEachLossEvent) {
  Create(GetParam(), 100);
  for (int i = 0; i < 100; ++i) Send();
  Lose(1, 100);
  EXPECT_EQ(window(), 85u);
  EXPECT_EQ(threshold(), 85u);
  // Packet 100 left before the cut, so its loss belongs to the same event. Packet 101, sent below,
  // left after the cut and brings the second one, from 85 to 72.
  Lose(100, 99);
  Ack(99, 98);
  EXPECT_EQ(window(), 85u);
  EXPECT_TRUE(sender_->InRecovery());

  Lose(Send(), 85);
  EXPECT_EQ(window(), 72u);
  EXPECT_EQ(stats_.tcp_loss_events, 2u);
  EXPECT_EQ(stats_.slowstart_packets_sent, 100u);
  // Packets 1 and 100. Packet 101 was sent after slow start had ended and is counted neither as
  // sent nor as lost in it.
  EXPECT_EQ(stats_.slowstart_packets_lost, 2u);
  Ack(Send(), 1);
  EXPECT_FALSE(sender_->InRecovery());
}

TEST_P(EverySenderTest, RecoverySendsInProportionToTheCut) {
  Create(GetParam(), 100);
  for (int i = 0; i < 100; ++i) Send();
  Lose(1, 100);
  uint64_t in_flight = 99;
  uint64_t sent = 0;
  for (uint64_t number = 2; number <= 41; ++number) {
    Ack(number, in_flight--);
    for (; Wait(in_flight).IsZero(); ++sent) Send(in_flight++);
  }
  EXPECT_EQ(sent, 34u);  // 40 × 0.85

  // Far below the window, each ack frees two packets at most.
  for (sent = 0; Wait(10).IsZero(); ++sent) Send(10);
  // Forty acks free 2 × 40 = 80 packets, of which 34 have gone already.
  EXPECT_EQ(sent, 2 * 40 - 34u);
  // With nothing in flight no ack could arrive to free a packet, so one must be let through.
  EXPECT_EQ(Wait(0), Ms(0));
}

TEST_P(EverySenderTest, AConfirmedTimeoutDropsToTheMinimumWindow) {
  Create(GetParam(), 40);
  // A timeout not confirmed by a retransmission changes nothing.
  sender_->OnRetransmissionTimeout(false);
  EXPECT_EQ(window(), 40u);
  sender_->OnRetransmissionTimeout(true);
  EXPECT_EQ(window(), 2u);
  EXPECT_EQ(threshold(), 20u);
  Lose(Send(), 2);
  EXPECT_EQ(window(), 2u);
  // 0.85 × 2 truncates to 1, while the window is held at its minimum of 2.
  EXPECT_EQ(threshold(), 1u);

  Configure({kMIN4});
  sender_->OnRetransmissionTimeout(true);
  // With kMIN4 the window drops to 1 packet, yet up to 4 may be in flight.
  EXPECT_EQ(window(), 1u);
  EXPECT_EQ(Wait(3), Ms(0));
  EXPECT_EQ(Wait(4), Delta::Infinite());
}

TEST_P(EverySenderTest, ARisingRttEndsSlowStart) {
  Create(GetParam(), 20);
  // The 20 sets the minimum and the 40 is the RTT seen with each ack, above the 24 tolerated.
  // Seven acks grow the window from 20 to 27, and the eighth ends slow start there.
  SampleRtt(20);
  SampleRtt(40);
  for (int i = 0; i < 20; ++i) Send();
  for (uint64_t number = 1; number <= 8; ++number) Ack(number, window());
  EXPECT_FALSE(sender_->InSlowStart());
  EXPECT_EQ(threshold(), 27u);
}

// A sender works for every packet of every connection, so it keeps to the room it was built with.
TEST_P(EverySenderTest, PacedAllocatesNothingAfterConstruction) {
  Create(GetParam(), 32);
  sender_ = std::make_unique<PacingSender>(std::move(sender_), Ms(1), 10);
  Configure({kMIN4});
  // Built before the counter starts and overwritten in place later, so the test adds no
  // allocations of its own.
  SendAlgorithmInterface::CongestionVector acked(1), lost(1);
  uint64_t in_flight = 0;

  const test::AllocationCounter allocations;
  for (int i = 1; i <= 900; ++i) {
    while (Wait(in_flight).IsZero()) Send(in_flight++);
    sender_->OnPacketSent(clock_.Now(), in_flight * kMss, ++last_sent_, 40,
                          NO_RETRANSMITTABLE_DATA);
    clock_.AdvanceTime(Ms(1));
    SampleRtt(40 + i % 7);
    acked[0] = {last_sent_ - in_flight, kMss};
    sender_->OnCongestionEvent(true, in_flight-- * kMss, acked, {});
    // Losses at 300, 600 and 900 and timeouts at 150, 450 and 750 take the sender through cuts,
    // recovery and slow start again.
    if (i % 300 == 0) {
      lost[0] = {last_sent_ - 1, kMss};
      sender_->OnCongestionEvent(false, in_flight-- * kMss, {}, lost);
    }
    if (i % 300 == 150) sender_->OnRetransmissionTimeout(true);
  }
  EXPECT_GT(sender_->PacingRate().ToBitsPerSecond(), 0);
  EXPECT_GT(sender_->BandwidthEstimate().ToBitsPerSecond(), 0);
  EXPECT_GT(sender_->RetransmissionDelay(), Ms(0));
  EXPECT_EQ(allocations.count(), 0u);
}

TEST_F(SenderTest, RenoAddsAPacketForEachWindowOfAcksPerConnection) {
  for (CongestionControlType type : {kReno, kRenoBytes}) {
    Create(type, 100);
    // Zero connections count as one, so the cut is to 70 and not to 85.
    sender_->SetNumEmulatedConnections(0);
    Lose(Send(), 100);
    ASSERT_EQ(window(), 70u);
    sender_->SetNumEmulatedConnections(2);
    // Two connections add a packet after 70 / 2 = 35 acks, so 34 are one too few.
    for (int i = 0; i < 34; ++i) Ack(Send(), 70);
    EXPECT_EQ(window(), 70u);
    Ack(Send(), 70);
    EXPECT_EQ(window(), 71u);
  }
}

TEST_F(SenderTest, OnlyThePacketSenderRestartsTheCurveWhenIdle) {
  for (const auto& [type, expected] : {std::pair{kCubic, 86u}, {kCubicBytes, 215u}}) {
    Create(type, 100);
    Lose(Send(), 100);
    Ack(Send(), 85);
    clock_.AdvanceTime(Delta::FromSeconds(1000));
    // One packet in flight out of 85 marks the sender as idle. The packet version then starts its
    // curve afresh at about 85; the byte version still counts the 1000 s and jumps to where the
    // window stops.
    Ack(Send(), 1);
    Ack(Send(), 85);
    EXPECT_NEAR(window(), expected, 1);
  }
}

TEST_F(SenderTest, OnlyAServerTakesTheInitialWindowFromOptions) {
  // Where two sizes are given, the window is that of the one listed first. A client ignores the
  // option and keeps 32.
  const struct {
    CongestionControlType type;
    Perspective perspective;
    QuicTagVector options;
    uint64_t window;
  } kCases[] = {{kCubic, IS_SERVER, {kIW50, kIW10}, 50},
                {kCubic, IS_SERVER, {kIW03}, 3},
                {kCubic, IS_CLIENT, {kIW10}, 32},
                {kCubicBytes, IS_SERVER, {kIW10, kIW50}, 10}};
  for (const auto& c : kCases) {
    Create(c.type, 32);
    Configure(c.options, c.perspective);
    EXPECT_EQ(window(), c.window);
  }
}

TEST_F(SenderTest, BytesBecomePacketsBy1452) {
  // The rate times the 100 ms RTT gives the bytes. 100'000 / 1452 truncates to 68 packets, and 10
  // bytes are raised to 10 packets. The byte version takes 100'000 as it is and caps 900'000 at
  // 292'000.
  const struct {
    CongestionControlType type;
    int32_t bytes_per_second;
    uint64_t window_bytes;
  } kCases[] = {{kCubic, 1'000'000, 68 * kMss},
                {kCubic, 100, 10 * kMss},
                {kCubicBytes, 1'000'000, 100'000},
                {kCubicBytes, 9'000'000, 292'000}};
  for (const auto& c : kCases) {
    Create(c.type, 32);
    sender_->ResumeConnectionState({0, c.bytes_per_second, 100}, /*max_bandwidth_resumption=*/true);
    EXPECT_EQ(sender_->GetCongestionWindow(), c.window_bytes);
  }

  Create(kCubic, 200);
  sender_->SetMaxCongestionWindow(292'000);
  for (int i = 0; i < 5; ++i) Ack(Send(), window());
  // 292'000 / 1452 is 201, where five acks would have led to 205.
  EXPECT_EQ(window(), 201u);
}

TEST_F(SenderTest, RatesUseTheInitialRttOnlyForPacing) {
  Create(kCubic, 10);
  // 10 packets in the initial 100 ms are 146'000 bytes a second, which slow start doubles. The
  // estimates below stay zero until there is a real sample.
  EXPECT_EQ(sender_->PacingRate().ToBytesPerSecond(), 2 * 146'000);
  EXPECT_TRUE(sender_->BandwidthEstimate().IsZero());
  EXPECT_TRUE(sender_->RetransmissionDelay().IsZero());
  SampleRtt(50);
  Lose(Send(), 10);
  // The loss cuts 10 to 8, and a packet in 50 ms is 29'200 bytes a second. Outside slow start
  // pacing runs at 1.25 times the estimate, which is worth 10 packets.
  EXPECT_EQ(sender_->BandwidthEstimate().ToBytesPerSecond(), 8 * 29'200);
  EXPECT_EQ(sender_->PacingRate().ToBytesPerSecond(), 10 * 29'200);
  // The smoothed 50 ms plus four times the first deviation of 25 ms.
  EXPECT_EQ(sender_->RetransmissionDelay(), Ms(150));
}

TEST_F(SenderTest, BbrIsNotSupported) {
  Create(kBBR, 10);
  EXPECT_EQ(sender_, nullptr);
}

class PacingTest : public SenderTest {
 protected:
  // A window of 20 at 40 ms paces one packet a millisecond.
  PacingTest() {
    // 20 packets in 40 ms are one in 2 ms, and slow start doubles the rate.
    Create(kCubic, 20);
    sender_ = std::make_unique<PacingSender>(std::move(sender_), Ms(1), 10);
    SampleRtt(40);
  }
  // Claims one packet in flight throughout, so that pacing alone limits the count and not the
  // window.
  int SendWhileAllowed() {
    int sent = 0;
    for (; Wait(1).IsZero(); ++sent) Send();
    return sent;
  }
};

TEST_F(PacingTest, BurstsThenSpacesDataButNeverAcks) {
  EXPECT_EQ(sender_->PacingRate().ToBitsPerSecond(), 11'680'000);
  EXPECT_EQ(SendWhileAllowed(), 10 + 2);  // Two more fall within the alarm's granularity.
  EXPECT_EQ(Wait(12), Ms(2));
  // A full window overrides the pacing delay.
  EXPECT_EQ(Wait(20), Delta::Infinite());

  // A packet without retransmittable data passes even then, and the check after it shows that it
  // does not move the schedule.
  EXPECT_EQ(sender_->TimeUntilSend(clock_.Now(), 20 * kMss, NO_RETRANSMITTABLE_DATA), Ms(0));
  EXPECT_FALSE(sender_->OnPacketSent(clock_.Now(), 0, ++last_sent_, 50, NO_RETRANSMITTABLE_DATA));
  EXPECT_EQ(Wait(12), Ms(2));
  for (int i = 0; i < 3; ++i) {
    clock_.AdvanceTime(Ms(1));
    EXPECT_EQ(SendWhileAllowed(), 1);
  }

  // Sending with nothing in flight renews the burst of 10, and this packet is its first.
  Send(/*in_flight=*/0);
  EXPECT_EQ(SendWhileAllowed(), 9 + 2);
}

TEST_F(PacingTest, MakesUpForALateAlarmButNotForIdleTime) {
  SendWhileAllowed();
  clock_.AdvanceTime(Ms(6));
  // Packets were due at 2, 3, 4, 5 and 6 ms, and the one due at 7 is within the 1 ms granularity.
  EXPECT_EQ(SendWhileAllowed(), 6);

  clock_.AdvanceTime(Ms(6));
  Send();
  clock_.AdvanceTime(Ms(20));
  // If idle time were made up, 20 ms would allow about 20 packets.
  EXPECT_EQ(SendWhileAllowed(), 3);
}

}  // namespace
}  // namespace net
