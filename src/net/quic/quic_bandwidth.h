#pragma once

#include <compare>
#include <cstdint>
#include <limits>

#include "net/quic/quic_time.h"

namespace net {

inline constexpr int64_t kQuicInfiniteBandwidth = std::numeric_limits<int64_t>::max();

// An immutable rate in bits per second. Passed by value.
class QuicBandwidth {
 public:
  constexpr QuicBandwidth() = default;

  static constexpr QuicBandwidth Zero() { return QuicBandwidth(0); }
  static constexpr QuicBandwidth FromBitsPerSecond(int64_t bits_per_second) {
    return QuicBandwidth(bits_per_second);
  }
  static QuicBandwidth FromKBitsPerSecond(int64_t k_bits_per_second);
  static QuicBandwidth FromBytesPerSecond(int64_t bytes_per_second);
  static QuicBandwidth FromKBytesPerSecond(int64_t k_bytes_per_second);
  // `delta` must be positive.
  static QuicBandwidth FromBytesAndTimeDelta(uint64_t bytes, QuicTime::Delta delta);

  constexpr int64_t ToBitsPerSecond() const { return bits_per_second_; }
  constexpr int64_t ToKBitsPerSecond() const { return bits_per_second_ / 1000; }
  constexpr int64_t ToBytesPerSecond() const { return bits_per_second_ / 8; }
  constexpr int64_t ToKBytesPerSecond() const { return bits_per_second_ / 8000; }
  uint64_t ToBytesPerPeriod(QuicTime::Delta period) const;
  uint64_t ToKBytesPerPeriod(QuicTime::Delta period) const;

  constexpr bool IsZero() const { return bits_per_second_ == 0; }

  QuicBandwidth Add(QuicBandwidth other) const;
  QuicBandwidth Subtract(QuicBandwidth other) const;
  // Computed in single precision, so a large rate loses its low bits.
  QuicBandwidth Scale(float factor) const;

  // How long `bytes` take at this rate; zero when the rate is zero.
  QuicTime::Delta TransferTime(uint64_t bytes) const;

  // NOLINTNEXTLINE(modernize-use-nullptr): tidy 14 takes the 0 of a defaulted <=> for a pointer
  friend constexpr auto operator<=>(QuicBandwidth, QuicBandwidth) = default;

 private:
  explicit constexpr QuicBandwidth(int64_t bits_per_second) : bits_per_second_(bits_per_second) {}

  // Two's-complement wrap-around, which signed arithmetic does not promise.
  static constexpr QuicBandwidth Wrapped(uint64_t bits_per_second) {
    return QuicBandwidth(static_cast<int64_t>(bits_per_second));
  }

  int64_t bits_per_second_ = 0;
};

}  // namespace net
