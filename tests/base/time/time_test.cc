/*
 * Checks the arithmetic and conversions of TimeDelta, Time and TimeTicks at their limits, then
 * date parsing and the clocks. The types count microseconds in a 64-bit integer, and the largest
 * value stands for infinity, which arithmetic and conversions have to keep. One test sets the time
 * zone with setenv and leaves it set, so tests that run after it in the process see that zone.
 */
#include "base/time/time.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "base/timer/elapsed_timer.h"
#include "support/log_capture.h"

namespace base {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int kIntMax = std::numeric_limits<int>::max();

constexpr TimeDelta Us(int64_t count) { return TimeDelta::FromMicroseconds(count); }

TEST(TimeDelta, Saturates) {
  // The lower bound is -kMax, not the smallest int64, so negating a bound cannot overflow. NaN
  // becomes 0, and -1.0019 ms is -1001.9 microseconds, cut towards zero to -1001.
  const std::pair<TimeDelta, int64_t> kCases[] = {
      {TimeDelta::FromMilliseconds(int64_t{1} << 62), kMax},
      {TimeDelta::FromSeconds(-(int64_t{1} << 62)), -kMax},
      {Us(-kMax) * -2, kMax},
      {Us(kMax - 1) + Us(5), kMax},
      {Us(-kMax) - Us(5), -kMax},
      {TimeDelta::FromDouble(0x1p63), kMax},
      {TimeDelta::FromDouble(-INFINITY), -kMax},
      {TimeDelta::FromDouble(NAN), 0},
      {TimeDelta::FromMillisecondsD(-1.0019), -1001},
  };
  for (const auto& [delta, microseconds] : kCases) EXPECT_EQ(delta.InMicroseconds(), microseconds);
  EXPECT_EQ(Time::Max() + Us(1), Time::Max());
  EXPECT_EQ((TimeTicks() - Us(kMax) - Us(kMax)).ToInternalValue(), -kMax);
}

TEST(TimeDelta, ConversionsClampToTheirResult) {
  EXPECT_EQ(TimeDelta::Max().InDays(), kIntMax);
  EXPECT_EQ(TimeDelta::Max().InMilliseconds(), kMax);
  EXPECT_EQ(TimeDelta::Max().InSecondsF(), INFINITY);
  // About 2.56 billion hours do not fit an int, so a finite span is clamped as well.
  EXPECT_EQ(Us(kMax - 1).InHours(), kIntMax);
  EXPECT_EQ(Us(-kMax).InMinutes(), -kIntMax - 1);
  const std::pair<int64_t, int64_t> kRoundedUp[] = {
      {0, 0}, {1, 1}, {1000, 1}, {1001, 2}, {-1500, 0}, {kMax - 1, kMax / 1000 + 1}, {kMax, kMax}};
  for (const auto& [us, ms] : kRoundedUp) EXPECT_EQ(Us(us).InMillisecondsRoundedUp(), ms) << us;
  const timespec split = Us(2'000'003).ToTimeSpec();
  EXPECT_EQ(split.tv_sec, 2);
  EXPECT_EQ(split.tv_nsec, 3000);
}

TEST(Time, NullAndMaximumSurviveConversions) {
  for (const Time time : {Time(), Time::Max(), Time::FromTimeT(1'400'000'000)}) {
    EXPECT_EQ(Time::FromTimeT(time.ToTimeT()), time);
    EXPECT_EQ(Time::FromDoubleT(time.ToDoubleT()), time);
    EXPECT_EQ(Time::FromTimeVal(time.ToTimeVal()), time);
  }
  // Internal values count from 1601, 11'644'473'600 seconds before the Unix epoch.
  EXPECT_EQ(Time::FromTimeT(1).ToInternalValue(), 11'644'473'601'000'000);
  EXPECT_EQ(Time::FromTimeSpec({2, 500'000'000}).ToJavaTime(), 2500);
  EXPECT_EQ(Time::FromJsTime(0), Time::UnixEpoch());
  EXPECT_TRUE(Time::FromDoubleT(NAN).is_null());

  const test::LogCapture log;
  // The first value that converts as overflow: it gives the maximum and one log entry, while one
  // microsecond less still converts.
  const Time edge = Time::FromInternalValue(kMax - Time::kTimeTToMicrosecondsOffset);
  EXPECT_LT((edge - Us(1)).ToTimeT(), kMax);
  EXPECT_EQ(edge.ToTimeT(), kMax);
  EXPECT_EQ(log.Count("Overflow when converting base::Time with internal value "), 1);
}

TEST(Time, ExplodesAndRebuilds) {
  EXPECT_EQ(testing::PrintToString(Time::UnixEpoch() - Us(1)), "1969-12-31 23:59:59.999 UTC");
  // -1 is a valid result here, one second before the epoch.
  EXPECT_EQ(Time::FromExploded(false, {1969, 12, 3, 31, 23, 59, 59, 0}).ToTimeT(), -1);
  EXPECT_EQ(Time::FromExploded(false, {kIntMax, 1, 0, 1}), Time::Max());
  EXPECT_EQ(Time::FromExploded(false, {-1'000'000, 1, 0, 1}).ToInternalValue(), -kMax);
  EXPECT_EQ(Time::FromExploded(false, {kIntMax, kIntMax, 0, 1}).ToInternalValue(),
            13'791'957'247'999'000);
  EXPECT_EQ(Time::FromExploded(false, {-kIntMax, -kIntMax, 0, 1}).ToInternalValue(),
            9'496'989'952'000'000);

  // POSIX zone strings count westwards, so EAST-8 lies eight hours ahead of UTC: 12:45 UTC is hour
  // 20, and local midnight is 16:00 UTC of the day before.
  setenv("TZ", "EAST-8", 1);
  tzset();
  const Time time = Time::FromJsTime(784'903'526'042);
  Time::Exploded local;
  time.Explode(true, &local);
  EXPECT_EQ(local.hour, 20);
  EXPECT_EQ(local.day_of_week, 2);
  EXPECT_EQ(Time::FromExploded(true, local), time);
  EXPECT_EQ(testing::PrintToString(time.LocalMidnight()), "1994-11-14 16:00:00.000 UTC");
  local.second = 60;
  EXPECT_TRUE(local.HasValidValues());
  local.month = 13;
  EXPECT_FALSE(local.HasValidValues());
}

TEST(Time, ParsesDates) {
  Time time;
  ASSERT_TRUE(Time::FromString("Tue, 15 Nov 1994 12:45:26 GMT", &time));
  EXPECT_EQ(time.ToTimeT(), 784903526);
  ASSERT_TRUE(Time::FromStringInternal("15 Nov 1994 12:45:27", false, &time));
  EXPECT_FALSE(Time::FromString("", &time));
  EXPECT_FALSE(Time::FromString("no date", &time));
  // The failed parses left the earlier value alone.
  EXPECT_EQ(time.ToTimeT(), 784903527);
}

TEST(TimeTicks, SnapsToTheNextTick) {
  const TimeTicks phase = TimeTicks() + Us(1003);
  // Ticks lie at 993, 1003, 1013 and so on. A time on a tick stays, 1004 moves up to 1013, and
  // 984, before the phase, also moves forward to 993.
  for (const auto& [now, next] : {std::pair(1003, 1003), {1023, 1023}, {1004, 1013}, {984, 993}}) {
    EXPECT_EQ((TimeTicks() + Us(now)).SnappedToNextTick(phase, Us(10)), TimeTicks() + Us(next));
  }
}

TEST(Clocks, AgreeWithTheSystem) {
  const ElapsedTimer timer;
  const time_t before = std::time(nullptr);
  EXPECT_GE(Time::Now().ToTimeT(), before);
  EXPECT_NEAR((TimeTicks::Now() - TimeTicks::UnixEpoch()).InSecondsF(), before, 600);
  EXPECT_FALSE(ThreadTicks::Now().is_null());
  EXPECT_GE(timer.Elapsed(), TimeDelta());
}

}  // namespace
}  // namespace base
