/*
 * Reads the clocks and converts durations and times to and from the system's types. Conversions
 * into Time make a TimeDelta since the Unix epoch and add it to UnixEpoch(); those out of it go
 * through SinceUnixEpoch() and one of TimeDelta's unit methods. The tick clocks share ReadClock(),
 * while Time::Now() uses gettimeofday().
 */
#include "base/time/time.h"

#include <algorithm>
#include <cmath>
#include <ostream>

#include "base/lazy_instance.h"
#include "base/logging.h"

namespace base {
namespace {

using time_internal::Checked;
using time_internal::kInfinity;

// Stands for Time::Max(). The microseconds stay below a full second, and TimeValToMicroseconds()
// saturates the pair back to infinity.
constexpr timeval kMaxTimeVal{kInfinity, kMicrosecondsPerSecond - 1};

// Needed for finite deltas as well as Max(): the longest is about 2.56 billion hours, more than a
// 32-bit int holds.
int ClampToInt(int64_t value) {
  return static_cast<int>(
      std::clamp<int64_t>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

double InUnitsF(TimeDelta delta, double unit) {
  if (delta.is_max()) return std::numeric_limits<double>::infinity();
  return static_cast<double>(delta.InMicroseconds()) / unit;
}

// Zero when the clock cannot be read.
int64_t ReadClock(clockid_t clock) {
  timespec now{};
  if (clock_gettime(clock, &now) != 0) return 0;
  // The division drops what is below a microsecond: 1 s and 2500 ns give 1,000,002.
  const Checked microseconds =
      Checked(now.tv_sec) * kMicrosecondsPerSecond + now.tv_nsec / kNanosecondsPerMicrosecond;
  if (!microseconds.IsValid()) logging::LogMessage(__FILE__, __LINE__, "IsValid()");
  return microseconds.ValueUnsafe();
}

// Subtracts the wall time since the epoch from the current ticks. With ticks at 5 s and the wall
// clock 100 s past the epoch, the result is -95 s. It is computed once, so later changes of the
// wall clock do not move it.
struct UnixEpochSingleton {
  const TimeTicks ticks = TimeTicks::Now() - (Time::Now() - Time::UnixEpoch());
};

constinit LeakyLazyInstance<UnixEpochSingleton> g_unix_epoch;

}  // namespace

TimeDelta TimeDelta::FromDouble(double microseconds) {
  // The int64_t maximum has no exact double, so the test is against 2^63, the first value that no
  // longer fits. Casting it or anything larger would be undefined.
  constexpr double kLimit = 0x1p63;
  if (std::isnan(microseconds)) return {};
  if (microseconds >= kLimit) return Max();
  if (microseconds <= -kLimit) return -Max();
  return TimeDelta(static_cast<int64_t>(microseconds));
}

TimeDelta TimeDelta::FromMillisecondsD(double count) {
  return FromDouble(count * kMicrosecondsPerMillisecond);
}

TimeDelta TimeDelta::FromSecondsD(double count) {
  return FromDouble(count * kMicrosecondsPerSecond);
}

int TimeDelta::InDays() const { return ClampToInt(In(kMicrosecondsPerDay)); }

int TimeDelta::InHours() const { return ClampToInt(In(kMicrosecondsPerHour)); }

int TimeDelta::InMinutes() const { return ClampToInt(In(kMicrosecondsPerMinute)); }

int64_t TimeDelta::InMillisecondsRoundedUp() const {
  if (is_max()) return kInfinity;
  // The first form cannot overflow just below the maximum.
  if (delta_ > 0) return (delta_ - 1) / kMicrosecondsPerMillisecond + 1;
  return (delta_ + kMicrosecondsPerMillisecond - 1) / kMicrosecondsPerMillisecond;
}

double TimeDelta::InSecondsF() const { return InUnitsF(*this, kMicrosecondsPerSecond); }

double TimeDelta::InMillisecondsF() const { return InUnitsF(*this, kMicrosecondsPerMillisecond); }

timespec TimeDelta::ToTimeSpec() const {
  if (delta_ < kMicrosecondsPerSecond) return {0, (*this * kNanosecondsPerMicrosecond).delta_};
  // 1,500,000 microseconds become 1 s and 500,000,000 ns.
  return {InSeconds(), delta_ % kMicrosecondsPerSecond * kNanosecondsPerMicrosecond};
}

Time Time::Now() {
  timeval now{};
  if (gettimeofday(&now, nullptr) != 0) {
    PLOG(ERROR) << "Call to gettimeofday failed.";
    return {};
  }
  return UnixEpoch() + TimeDelta::FromMicroseconds(TimeValToMicroseconds(now));
}

Time Time::FromTimeT(time_t seconds) {
  // A count too large for microseconds saturates in FromSeconds() and stays at Max() through the
  // addition.
  return seconds == 0 ? Time() : UnixEpoch() + TimeDelta::FromSeconds(seconds);
}

Time Time::FromDoubleT(double seconds) {
  if (seconds == 0 || std::isnan(seconds)) return {};
  return UnixEpoch() + TimeDelta::FromSecondsD(seconds);
}

Time Time::FromTimeSpec(const timespec& time) {
  return FromDoubleT(static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9);
}

Time Time::FromTimeVal(timeval time) {
  if (time.tv_sec == 0 && time.tv_usec == 0) return {};
  return UnixEpoch() + TimeDelta::FromMicroseconds(TimeValToMicroseconds(time));
}

Time Time::FromJsTime(double milliseconds) {
  return UnixEpoch() + TimeDelta::FromMillisecondsD(milliseconds);
}

TimeDelta Time::SinceUnixEpoch() const {
  // Subtracting the offset would turn infinity into an ordinary finite time.
  if (is_max()) return TimeDelta::Max();
  return TimeDelta::FromMicroseconds(ToInternalValue()) -
         TimeDelta::FromMicroseconds(kTimeTToMicrosecondsOffset);
}

time_t Time::ToTimeT() const {
  if (is_null()) return 0;
  // Max() passes without a warning and comes out of InSeconds() below as infinity.
  if (!is_max() && ToInternalValue() >= kInfinity - kTimeTToMicrosecondsOffset) {
    LOG(WARNING) << "Overflow when converting base::Time with internal value " << ToInternalValue()
                 << " to time_t.";
    return kInfinity;
  }
  return SinceUnixEpoch().InSeconds();
}

// Without the null check, a time that was never set would come out as -11,644,473,600 seconds.
double Time::ToDoubleT() const { return is_null() ? 0 : SinceUnixEpoch().InSecondsF(); }

timeval Time::ToTimeVal() const {
  if (is_null()) return {};
  if (is_max()) return kMaxTimeVal;
  const TimeDelta since_epoch = SinceUnixEpoch();
  return {since_epoch.InSeconds(), since_epoch.InMicroseconds() % kMicrosecondsPerSecond};
}

double Time::ToJsTime() const { return is_null() ? 0 : SinceUnixEpoch().InMillisecondsF(); }

int64_t Time::ToJavaTime() const { return is_null() ? 0 : SinceUnixEpoch().InMilliseconds(); }

TimeTicks TimeTicks::Now() { return FromInternalValue(ReadClock(CLOCK_MONOTONIC)); }

TimeTicks TimeTicks::UnixEpoch() { return g_unix_epoch.Get().ticks; }

TimeTicks TimeTicks::SnappedToNextTick(TimeTicks tick_phase, TimeDelta tick_interval) const {
  // The remainder takes the sign of the difference. With phase 0, interval 5 and this time 12 it
  // is -2, so one interval is added and the result is 15. With phase 28 it is 1, which gives 13
  // directly. The interval must not be zero, since it is the divisor.
  TimeDelta offset = (tick_phase - *this) % tick_interval;
  if (!offset.is_zero() && tick_phase < *this) offset += tick_interval;
  return *this + offset;
}

TraceTicks TraceTicks::Now() { return FromInternalValue(ReadClock(CLOCK_MONOTONIC)); }

ThreadTicks ThreadTicks::Now() { return FromInternalValue(ReadClock(CLOCK_THREAD_CPUTIME_ID)); }

int64_t TimeValToMicroseconds(const timeval& time) {
  // Seconds are scaled with saturation before the microseconds are added, so a huge `tv_sec` gives
  // infinity instead of wrapping.
  return time_internal::SaturatedAdd(TimeDelta::FromSeconds(time.tv_sec), time.tv_usec);
}

std::ostream& operator<<(std::ostream& stream, TimeDelta delta) {
  // Fractions are kept: 1,500,000 microseconds print as 1.5s.
  return stream << delta.InSecondsF() << "s";
}

std::ostream& operator<<(std::ostream& stream, TimeTicks ticks) {
  // Prints the raw count, as the clock's origin is arbitrary.
  return stream << ticks.ToInternalValue() << " bogo-microseconds";
}

std::ostream& operator<<(std::ostream& stream, TraceTicks ticks) {
  return stream << ticks.ToInternalValue() << " bogo-trace-microseconds";
}

std::ostream& operator<<(std::ostream& stream, ThreadTicks ticks) {
  return stream << ticks.ToInternalValue() << " bogo-thread-microseconds";
}

}  // namespace base
