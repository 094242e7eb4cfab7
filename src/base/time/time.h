#pragma once

// Durations and points in time, each a signed 64-bit count of microseconds. Arithmetic saturates,
// and the largest value stands for infinity. All are plain values.

#include <sys/time.h>

#include <compare>
#include <cstdint>
#include <ctime>
#include <iosfwd>
#include <limits>

#include "base/numerics/checked_numeric.h"

namespace base {

inline constexpr int64_t kNanosecondsPerMicrosecond = 1000;
inline constexpr int64_t kMillisecondsPerSecond = 1000;
inline constexpr int64_t kMicrosecondsPerMillisecond = 1000;
inline constexpr int64_t kMicrosecondsPerSecond = 1'000'000;
inline constexpr int64_t kMicrosecondsPerMinute = 60 * kMicrosecondsPerSecond;
inline constexpr int64_t kMicrosecondsPerHour = 60 * kMicrosecondsPerMinute;
inline constexpr int64_t kMicrosecondsPerDay = 24 * kMicrosecondsPerHour;

namespace time_internal {

inline constexpr int64_t kInfinity = std::numeric_limits<int64_t>::max();

using Checked = internal::CheckedNumeric<int64_t>;

// The limits are symmetric, so that a saturated value can be negated.
constexpr int64_t FromCheckedNumeric(Checked value) {
  if (value.IsValid()) return value.ValueUnsafe();
  return value.validity() == internal::RANGE_UNDERFLOW ? -kInfinity : kInfinity;
}

constexpr int64_t WrappingSub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

}  // namespace time_internal

class TimeDelta {
 public:
  constexpr TimeDelta() = default;

  static constexpr TimeDelta Max() { return TimeDelta(time_internal::kInfinity); }
  static constexpr TimeDelta FromMicroseconds(int64_t count) { return TimeDelta(count); }
  static constexpr TimeDelta FromMilliseconds(int64_t count) {
    return TimeDelta(kMicrosecondsPerMillisecond) * count;
  }
  static constexpr TimeDelta FromSeconds(int64_t count) {
    return TimeDelta(kMicrosecondsPerSecond) * count;
  }

  // These truncate toward zero. NaN gives zero.
  static TimeDelta FromDouble(double microseconds);
  static TimeDelta FromMillisecondsD(double count);
  static TimeDelta FromSecondsD(double count);

  constexpr bool is_zero() const { return delta_ == 0; }
  constexpr bool is_max() const { return delta_ == time_internal::kInfinity; }

  // The integer forms truncate toward zero. Max() gives the result type's maximum, or infinity.
  int InDays() const;
  int InHours() const;
  int InMinutes() const;
  constexpr int64_t InSeconds() const { return In(kMicrosecondsPerSecond); }
  constexpr int64_t InMilliseconds() const { return In(kMicrosecondsPerMillisecond); }
  constexpr int64_t InMicroseconds() const { return delta_; }
  int64_t InMillisecondsRoundedUp() const;
  double InSecondsF() const;
  double InMillisecondsF() const;
  timespec ToTimeSpec() const;

  constexpr TimeDelta operator+(TimeDelta other) const { return Clamp(checked() + other.delta_); }
  constexpr TimeDelta operator-(TimeDelta other) const { return Clamp(checked() - other.delta_); }
  constexpr TimeDelta operator*(int64_t factor) const { return Clamp(checked() * factor); }
  constexpr TimeDelta operator%(TimeDelta other) const { return TimeDelta(delta_ % other.delta_); }
  constexpr TimeDelta operator-() const { return TimeDelta() - *this; }
  constexpr TimeDelta& operator+=(TimeDelta other) { return *this = *this + other; }
  constexpr TimeDelta& operator-=(TimeDelta other) { return *this = *this - other; }
  friend constexpr TimeDelta operator*(int64_t factor, TimeDelta delta) { return delta * factor; }

  // NOLINTNEXTLINE(modernize-use-nullptr): tidy 14 takes the 0 of a defaulted <=> for a pointer
  constexpr auto operator<=>(const TimeDelta&) const = default;

 private:
  constexpr explicit TimeDelta(int64_t delta) : delta_(delta) {}

  static constexpr TimeDelta Clamp(time_internal::Checked value) {
    return TimeDelta(time_internal::FromCheckedNumeric(value));
  }
  constexpr time_internal::Checked checked() const { return delta_; }
  constexpr int64_t In(int64_t unit) const { return is_max() ? delta_ : delta_ / unit; }

  int64_t delta_ = 0;
};

namespace time_internal {

// value + delta.
constexpr int64_t SaturatedAdd(TimeDelta delta, int64_t value) {
  return (delta + TimeDelta::FromMicroseconds(value)).InMicroseconds();
}

// delta - value.
constexpr int64_t SaturatedSub(TimeDelta delta, int64_t value) {
  return (delta - TimeDelta::FromMicroseconds(value)).InMicroseconds();
}

// What the points of every clock share. Points of different clocks do not mix.
template <typename Point>
class TimePoint {
 public:
  static constexpr Point Max() { return FromInternalValue(kInfinity); }

  static constexpr Point FromInternalValue(int64_t microseconds) {
    Point point;
    point.microseconds_ = microseconds;
    return point;
  }
  constexpr int64_t ToInternalValue() const { return microseconds_; }

  // The default value, which means that no time is given.
  constexpr bool is_null() const { return microseconds_ == 0; }
  constexpr bool is_max() const { return microseconds_ == kInfinity; }

  constexpr Point operator+(TimeDelta delta) const {
    return FromInternalValue(SaturatedAdd(delta, microseconds_));
  }
  constexpr Point operator-(TimeDelta delta) const {
    return FromInternalValue(WrappingSub(0, SaturatedSub(delta, microseconds_)));
  }
  constexpr Point& operator+=(TimeDelta delta) { return self() = *this + delta; }
  constexpr Point& operator-=(TimeDelta delta) { return self() = *this - delta; }

  // Not clamped.
  constexpr TimeDelta operator-(Point other) const {
    return TimeDelta::FromMicroseconds(WrappingSub(microseconds_, other.microseconds_));
  }

  // NOLINTNEXTLINE(modernize-use-nullptr): tidy 14 takes the 0 of a defaulted <=> for a pointer
  constexpr auto operator<=>(const TimePoint&) const = default;

 private:
  constexpr Point& self() { return static_cast<Point&>(*this); }

  int64_t microseconds_ = 0;
};

}  // namespace time_internal

// Wall-clock time, counted from 1601-01-01 00:00:00 UTC. It jumps when the clock is set.
class Time : public time_internal::TimePoint<Time> {
 public:
  // From the origin to the Unix epoch.
  static constexpr int64_t kTimeTToMicrosecondsOffset = 11'644'473'600'000'000;
  static constexpr int64_t kWindowsEpochDeltaMicroseconds = kTimeTToMicrosecondsOffset;

  struct Exploded {
    int year = 0;
    int month = 0;        // 1 is January.
    int day_of_week = 0;  // 0 is Sunday.
    int day_of_month = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;  // 60 in a leap second.
    int millisecond = 0;

    // Each field on its own; February 31 passes.
    bool HasValidValues() const;
  };

  static Time Now();
  static Time NowFromSystemTime() { return Now(); }
  static constexpr Time UnixEpoch() { return FromInternalValue(kTimeTToMicrosecondsOffset); }

  // Seconds since the Unix epoch. Zero and the null time stand for each other, as do the maxima.
  static Time FromTimeT(time_t seconds);
  static Time FromDoubleT(double seconds);
  static Time FromTimeSpec(const timespec& time);
  static Time FromTimeVal(timeval time);
  time_t ToTimeT() const;
  double ToDoubleT() const;
  timeval ToTimeVal() const;

  // Milliseconds since the Unix epoch. The null time gives zero, but zero gives the epoch.
  static Time FromJsTime(double milliseconds);
  double ToJsTime() const;
  int64_t ToJavaTime() const;

  void Explode(bool is_local, Exploded* exploded) const;
  static Time FromExploded(bool is_local, const Exploded& exploded);
  Time LocalMidnight() const;

  // Reads the usual notations of dates. A text without a zone is local time, or else UTC.
  static bool FromStringInternal(const char* text, bool is_local, Time* time);
  static bool FromString(const char* text, Time* time) {
    return FromStringInternal(text, true, time);
  }

 private:
  // Max() stays infinite.
  TimeDelta SinceUnixEpoch() const;
};

// Monotonic time, from an arbitrary origin.
class TimeTicks : public time_internal::TimePoint<TimeTicks> {
 public:
  static TimeTicks Now();
  static constexpr bool IsHighResolution() { return true; }

  // Where the Unix epoch lay on this clock at the first call.
  static TimeTicks UnixEpoch();

  // The first time at or after this one that is a whole number of intervals from `tick_phase`.
  TimeTicks SnappedToNextTick(TimeTicks tick_phase, TimeDelta tick_interval) const;
};

// The monotonic clock, as the timestamp of a trace event.
class TraceTicks : public time_internal::TimePoint<TraceTicks> {
 public:
  static TraceTicks Now();
};

// The processor time that the calling thread has used.
class ThreadTicks : public time_internal::TimePoint<ThreadTicks> {
 public:
  static ThreadTicks Now();
};

int64_t TimeValToMicroseconds(const timeval& time);

std::ostream& operator<<(std::ostream& stream, TimeDelta delta);
std::ostream& operator<<(std::ostream& stream, Time time);
std::ostream& operator<<(std::ostream& stream, TimeTicks ticks);
std::ostream& operator<<(std::ostream& stream, TraceTicks ticks);
std::ostream& operator<<(std::ostream& stream, ThreadTicks ticks);

}  // namespace base
