/*
 * Provides the time types of the QUIC code, each a single 64-bit integer: QuicTime for a monotonic
 * instant, its nested Delta for a duration and QuicWallTime for calendar time. Two instants
 * subtract to a Delta, and a Delta shifts an instant of either clock, but the two clocks do not
 * convert into each other. Some operations clamp at the ends of the range and others wrap, so
 * check which one applies before relying on extreme values.
 */
#pragma once

#include <compare>
#include <cstdint>
#include <limits>

namespace base {
// Declarations are enough for the constructor parameters below, which keeps the base time header
// out of every file that includes this one.
class TimeDelta;
class TimeTicks;
}  // namespace base

namespace net {

inline constexpr int64_t kNumMicrosPerMilli = 1'000;
inline constexpr int64_t kNumMicrosPerSecond = 1'000'000;

// A point on the monotonic clock, in microseconds. The zero time means "not set".
class QuicTime {
  static constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Leaves headroom: ten infinite values can be summed before the result passes kMax.
  static constexpr int64_t kInfinite = kMax / 10;

 public:
  // A signed duration in microseconds. Conversions from larger units saturate and arithmetic
  // wraps. Infinite() is an ordinary large number: adding to it makes it finite.
  class Delta {
   public:
    constexpr Delta() = default;
    explicit Delta(base::TimeDelta delta);

    static constexpr Delta Zero() { return {}; }
    static constexpr Delta Infinite() { return FromMicroseconds(kInfinite); }
    static constexpr Delta FromSeconds(int64_t n) { return FromUnits(n, kNumMicrosPerSecond); }
    static constexpr Delta FromMilliseconds(int64_t n) { return FromUnits(n, kNumMicrosPerMilli); }
    static constexpr Delta FromMicroseconds(int64_t n) {
      Delta delta;
      delta.microseconds_ = n;
      return delta;
    }
    static constexpr Delta Max(Delta a, Delta b) {
      return a.microseconds_ < b.microseconds_ ? b : a;
    }

    constexpr int64_t ToSeconds() const { return ToUnits(kNumMicrosPerSecond); }
    constexpr int64_t ToMilliseconds() const { return ToUnits(kNumMicrosPerMilli); }
    constexpr int64_t ToMicroseconds() const { return microseconds_; }
    constexpr bool IsZero() const { return microseconds_ == 0; }
    // Compares with one exact value. A Delta that saturated to kMax, or Infinite() plus 1 us, is
    // not infinite here.
    constexpr bool IsInfinite() const { return microseconds_ == kInfinite; }

    [[nodiscard]] constexpr Delta Add(Delta other) const { return FromBits(bits() + other.bits()); }
    [[nodiscard]] constexpr Delta Subtract(Delta other) const {
      return FromBits(bits() - other.bits());
    }
    [[nodiscard]] constexpr Delta Multiply(int factor) const {
      // A negative factor works too, because the cast keeps its value modulo 2^64: 5 times -1
      // yields the bits of -5.
      return FromBits(bits() * static_cast<uint64_t>(factor));
    }
    // Truncates toward zero. A product beyond 64 bits has no defined conversion, so it saturates.
    [[nodiscard]] constexpr Delta Multiply(double factor) const {
      // 2^63 is exact as a double, while kMax would round up to it. Hence the upper test is
      // strict, and the lower one admits -2^63, which fits an int64_t.
      constexpr double kLimit = 0x1p63;
      const double product = static_cast<double>(microseconds_) * factor;
      if (product >= -kLimit && product < kLimit) {
        return FromMicroseconds(static_cast<int64_t>(product));
      }
      // A NaN product fails both range tests and ends up here as -kMax.
      return FromMicroseconds(product > 0 ? kMax : -kMax);
    }

    friend constexpr Delta operator+(Delta a, Delta b) { return a.Add(b); }
    friend constexpr Delta operator-(Delta a, Delta b) { return a.Subtract(b); }
    // NOLINTNEXTLINE(modernize-use-nullptr): tidy 14 takes the 0 of a defaulted <=> for a pointer
    friend constexpr auto operator<=>(Delta, Delta) = default;

   private:
    // Sums and products are formed on unsigned values, where wrapping is defined; signed overflow
    // would be undefined behaviour.
    static constexpr Delta FromBits(uint64_t bits) {
      return FromMicroseconds(static_cast<int64_t>(bits));
    }
    static constexpr Delta FromUnits(int64_t count, int64_t unit) {
      int64_t product = 0;
      // The units are positive, so the sign of `count` is that of the product. FromSeconds(10^13)
      // would be 10^19 us, which exceeds 64 bits, and becomes kMax.
      if (__builtin_mul_overflow(count, unit, &product)) product = count > 0 ? kMax : -kMax;
      return FromMicroseconds(product);
    }
    constexpr uint64_t bits() const { return static_cast<uint64_t>(microseconds_); }
    constexpr int64_t ToUnits(int64_t unit) const {
      // A value saturated at kMax stays there in larger units too. Others are divided toward zero,
      // so 1999 us is 1 ms.
      return microseconds_ == kMax ? kMax : microseconds_ / unit;
    }

    int64_t microseconds_ = 0;
  };

  constexpr QuicTime() = default;
  explicit QuicTime(base::TimeTicks ticks);

  static constexpr QuicTime Zero() { return {}; }
  static constexpr QuicTime Infinite() { return QuicTime(kInfinite); }
  static constexpr QuicTime Max(QuicTime a, QuicTime b) {
    return a.microseconds_ > b.microseconds_ ? a : b;
  }

  // Zero doubles as the marker, so a time that arithmetic brings to exactly 0 also counts as not
  // set.
  constexpr bool IsInitialized() const { return microseconds_ != 0; }
  // Microseconds since the clock's origin, for log lines.
  constexpr int64_t ToDebuggingValue() const { return microseconds_; }

  // Moving a time saturates; the difference of two times wraps.
  [[nodiscard]] constexpr QuicTime Add(Delta delta) const {
    int64_t sum = 0;
    if (!__builtin_add_overflow(microseconds_, delta.ToMicroseconds(), &sum)) return QuicTime(sum);
    // A sum overflows only if both operands have the same sign, so that of `delta` tells which end
    // was passed.
    return QuicTime(delta.ToMicroseconds() > 0 ? kMax : -kMax);
  }
  [[nodiscard]] constexpr QuicTime Subtract(Delta delta) const {
    int64_t rest = 0;
    // The second test catches the lowest int64_t, which is no overflow but lies below -kMax.
    if (!__builtin_sub_overflow(microseconds_, delta.ToMicroseconds(), &rest) && rest >= -kMax) {
      return QuicTime(rest);
    }
    // Subtracting a negative delta moves the time forward, so the sign test is the reverse of the
    // one in Add().
    return QuicTime(delta.ToMicroseconds() < 0 ? kMax : -kMax);
  }
  [[nodiscard]] constexpr Delta Subtract(QuicTime other) const {
    // Goes through Delta to get its defined wrapping. An earlier time minus a later one is
    // negative.
    return Delta::FromMicroseconds(microseconds_) - Delta::FromMicroseconds(other.microseconds_);
  }

  friend constexpr QuicTime operator+(QuicTime time, Delta delta) { return time.Add(delta); }
  friend constexpr QuicTime operator-(QuicTime time, Delta delta) { return time.Subtract(delta); }
  friend constexpr Delta operator-(QuicTime a, QuicTime b) { return a.Subtract(b); }
  // NOLINTNEXTLINE(modernize-use-nullptr): tidy 14 takes the 0 of a defaulted <=> for a pointer
  friend constexpr auto operator<=>(QuicTime, QuicTime) = default;

 private:
  // Private, so a raw number cannot pass for a time without a named conversion.
  constexpr explicit QuicTime(int64_t microseconds) : microseconds_(microseconds) {}

  int64_t microseconds_ = 0;
};

// A wall-clock instant in whole seconds since the Unix epoch.
class QuicWallTime {
 public:
  constexpr QuicWallTime() = default;

  static constexpr QuicWallTime FromUNIXSeconds(uint64_t seconds) { return QuicWallTime(seconds); }
  static constexpr QuicWallTime Zero() { return {}; }

  constexpr uint64_t ToUNIXSeconds() const { return seconds_; }
  constexpr bool IsZero() const { return seconds_ == 0; }
  constexpr bool IsAfter(QuicWallTime other) const { return seconds_ > other.seconds_; }
  constexpr bool IsBefore(QuicWallTime other) const { return seconds_ < other.seconds_; }

  // All three saturate.
  QuicTime::Delta AbsoluteDifference(QuicWallTime other) const;
  [[nodiscard]] QuicWallTime Add(QuicTime::Delta delta) const;
  [[nodiscard]] QuicWallTime Subtract(QuicTime::Delta delta) const;

 private:
  constexpr explicit QuicWallTime(uint64_t seconds) : seconds_(seconds) {}

  uint64_t seconds_ = 0;
};

// An added field or virtual function in one of these types stops the build here.
static_assert(sizeof(QuicTime) == 8 && sizeof(QuicTime::Delta) == 8 && sizeof(QuicWallTime) == 8);

}  // namespace net
