/*
 * Holds clock readings and the spans between them as 32-bit milliseconds. Subtracting two times
 * gives a Duration, and adding a Duration to a time gives a time again. The arithmetic wraps, so a
 * difference is right even across a wrap of the clock, provided that the true span fits in an
 * int32_t.
 */
#pragma once

#include <compare>
#include <cstdint>

#include "base/time/time.h"

namespace tracked_objects {

// Tracked times and their sums keep only 32 bits, and wrap within weeks.
constexpr int32_t WrappingAdd(int32_t a, int32_t b) {
  // Signed overflow would be undefined, while unsigned sums wrap: INT32_MAX plus 1 gives
  // INT32_MIN.
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
constexpr int32_t WrappingSub(int32_t a, int32_t b) {
  // A clock that has just wrapped still works: INT32_MIN less INT32_MAX gives 1.
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

class Duration {
 public:
  constexpr Duration() = default;
  static constexpr Duration FromMilliseconds(int32_t ms) { return Duration(ms); }

  constexpr int32_t InMilliseconds() const { return ms_; }
  // Also true of a span that began and ended on the same reading.
  constexpr bool is_null() const { return ms_ == 0; }

  constexpr Duration& operator+=(Duration other) {
    ms_ = WrappingAdd(ms_, other.ms_);
    return *this;
  }
  constexpr auto operator<=>(const Duration&) const = default;

 private:
  constexpr explicit Duration(int32_t ms) : ms_(ms) {}

  int32_t ms_ = 0;
};

// The low 32 bits of the monotonic clock's milliseconds. Zero means that no time was taken.
class TrackedTime {
 public:
  constexpr TrackedTime() = default;
  constexpr explicit TrackedTime(base::TimeTicks ticks)
      : ms_(static_cast<int32_t>((ticks - base::TimeTicks()).InMilliseconds())) {}

  static TrackedTime Now() { return TrackedTime(base::TimeTicks::Now()); }
  static constexpr TrackedTime FromMilliseconds(int32_t ms) { return TrackedTime(ms); }

  constexpr bool is_null() const { return ms_ == 0; }

  constexpr Duration operator-(TrackedTime other) const {
    return Duration::FromMilliseconds(WrappingSub(ms_, other.ms_));
  }
  constexpr TrackedTime operator+(Duration duration) const {
    return TrackedTime(WrappingAdd(ms_, duration.InMilliseconds()));
  }

 private:
  constexpr explicit TrackedTime(int32_t ms) : ms_(ms) {}

  int32_t ms_ = 0;
};

}  // namespace tracked_objects
