/*
 * Tests the QUIC time arithmetic at its limits, the real clock, and the alarm. Alarm tests use a
 * fake clock and queue, so firing is driven by the test through RunFor or Fire; the alarm then
 * calls its delegate, whose returned time decides whether it is set again.
 */
#include "net/quic/quic_time.h"

#include <gtest/gtest.h>

#include <ctime>
#include <functional>

#include "support/quic/fake_alarm.h"

namespace net {
namespace {

using Delta = QuicTime::Delta;

constexpr int64_t kMax = INT64_MAX;

Delta Micros(int64_t count) { return Delta::FromMicroseconds(count); }
QuicTime At(int64_t count) { return QuicTime::Zero() + Micros(count); }

TEST(QuicTime, DeltasSaturateOnConversionAndWrapInArithmetic) {
  // Conversions from seconds and milliseconds stop at plus or minus kMax, whereas Add and integer
  // Multiply wrap, so kMax times 2 is -2. Multiplying by a double truncates towards zero and
  // saturates. Infinite is about a tenth of kMax, so arithmetic can still change it.
  const std::pair<Delta, int64_t> kCases[] = {
      {Delta::FromSeconds(9223372036854), 9'223'372'036'854'000'000},
      {Delta::FromSeconds(9223372036855), kMax},
      {Delta::FromMilliseconds(INT64_MIN), -kMax},
      {Delta::Infinite(), 0x0CCCCCCCCCCCCCCC},
      {Micros(kMax).Add(Micros(1)), INT64_MIN},
      {Micros(kMax).Multiply(2), -2},
      {Micros(3).Multiply(-2), -6},
      {Micros(-3).Multiply(0.5), -1},
      {Delta::Infinite().Multiply(100.0), kMax}};
  for (const auto& [delta, count] : kCases) EXPECT_EQ(delta.ToMicroseconds(), count);

  // kMax is passed through undivided; one microsecond less is divided as usual.
  EXPECT_EQ(Micros(kMax).ToSeconds(), kMax);
  EXPECT_EQ(Micros(kMax - 1).ToSeconds(), 9223372036854);
  EXPECT_EQ(Micros(-1500).ToMilliseconds(), -1);
}

TEST(QuicTime, TimesSaturate) {
  EXPECT_EQ(At(kMax - 1) + Micros(10), At(kMax));
  EXPECT_EQ(At(-kMax) + Micros(-10), At(-kMax));
  EXPECT_EQ(At(-kMax) - Micros(10), At(-kMax));
  // INT64_MIN has no positive counterpart, so subtracting it by plain negation would overflow.
  EXPECT_EQ(At(5) - Micros(INT64_MIN), At(kMax));

  const auto wall = QuicWallTime::FromUNIXSeconds;
  EXPECT_EQ(wall(15).Subtract(Delta::FromSeconds(10)).ToUNIXSeconds(), 5u);
  EXPECT_TRUE(wall(5).Subtract(Delta::FromSeconds(10)).IsZero());
  EXPECT_EQ(wall(UINT64_MAX - 5).Add(Delta::FromSeconds(10)).ToUNIXSeconds(), UINT64_MAX);
  EXPECT_EQ(wall(0).AbsoluteDifference(wall(UINT64_MAX)), Micros(kMax));
}

TEST(QuicClock, ReadsTheSystemClocks) {
  const QuicClock clock;
  const uint64_t before = std::time(nullptr);
  const QuicTime now = clock.Now();
  EXPECT_TRUE(now.IsInitialized());
  EXPECT_GE(clock.ApproximateNow(), now);
  EXPECT_GE(clock.WallNow().ToUNIXSeconds(), before);
  EXPECT_LT(clock.WallNow().ToUNIXSeconds(), before + 3600);
}

class QuicAlarmTest : public testing::Test {
 protected:
  struct Forwarder : QuicAlarm::Delegate {
    explicit Forwarder(std::function<QuicTime()>* target) : target(target) {}
    QuicTime OnAlarm() override { return (*target)(); }
    std::function<QuicTime()>* target;
  };

  // The delegate keeps a pointer to this function, so a test can replace it after the alarm
  // exists. Declaration order matters: the queue takes the clock's address and then creates the
  // alarm.
  std::function<QuicTime()> on_alarm_;
  test::FakeClock clock_;
  test::FakeAlarmQueue queue_{&clock_};
  std::unique_ptr<test::FakeAlarm> alarm_ =
      queue_.CreateAlarm(std::make_unique<Forwarder>(&on_alarm_));
};

TEST_F(QuicAlarmTest, MovesOnlyByAtLeastTheGranularity) {
  alarm_->Set(At(5000));
  // Both moves are 999 microseconds, under the granularity of 1000, and are ignored. The later
  // move to 4000 is exactly 1000 and costs one cancel and one set.
  alarm_->Update(At(4001), Micros(1000));
  alarm_->Update(At(5999), Micros(1000));
  EXPECT_EQ(alarm_->deadline(), At(5000));
  EXPECT_EQ(alarm_->cancel_calls(), 0);

  alarm_->Update(At(4000), Micros(1000));
  EXPECT_EQ(alarm_->deadline(), At(4000));
  EXPECT_EQ(alarm_->cancel_calls(), 1);
  EXPECT_EQ(alarm_->set_calls(), 2);

  alarm_->Update(QuicTime::Zero(), Delta::Infinite());
  EXPECT_FALSE(alarm_->IsSet());
  EXPECT_EQ(alarm_->cancel_calls(), 2);

  // An unset alarm counts from the zero time, and cancelling it still reaches the queue.
  alarm_->Update(QuicTime::Zero(), Micros(1));
  EXPECT_EQ(alarm_->cancel_calls(), 3);
  alarm_->Update(At(999), Micros(1000));
  EXPECT_FALSE(alarm_->IsSet());
  alarm_->Update(At(1000), Micros(1000));
  EXPECT_EQ(alarm_->deadline(), At(1000));
}

using QuicAlarmDeathTest = QuicAlarmTest;

TEST_F(QuicAlarmDeathTest, SettingASetAlarmOrTheZeroTimeIsFatal) {
  // EXPECT_DEATH runs its statement in a child process, so the alarm in this process stays unset.
  EXPECT_DEATH(alarm_->Set(QuicTime::Zero()), "Check failed: deadline.IsInitialized\\(\\). ");
  alarm_->Set(At(5));
  EXPECT_DEATH(alarm_->Set(At(6)), "Check failed: !IsSet\\(\\). ");
}

TEST_F(QuicAlarmTest, RearmsWithTheDelegatesAnswerUnlessTheDelegateSetIt) {
  int firings = 0;
  on_alarm_ = [&] {
    EXPECT_FALSE(alarm_->IsSet());
    // The first two firings ask for another one 10 microseconds later. The third returns the zero
    // time, which leaves the alarm unset, so the extra Fire below must do nothing.
    return ++firings < 3 ? clock_.Now() + Micros(10) : QuicTime::Zero();
  };
  alarm_->Set(clock_.Now());
  queue_.RunFor(Micros(100));
  alarm_->Fire();
  EXPECT_EQ(firings, 3);

  on_alarm_ = [&] {
    // A deadline set inside the delegate wins over the one it returns.
    alarm_->Set(At(2));
    return At(1);
  };
  alarm_->Set(At(9));
  alarm_->Fire();
  EXPECT_EQ(alarm_->deadline(), At(2));
}

}  // namespace
}  // namespace net
