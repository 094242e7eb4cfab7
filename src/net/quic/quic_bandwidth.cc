/*
 * Converts between rates, byte counts and durations, in integer arithmetic except for Scale.
 * Products are formed unsigned, where an overflow wraps instead of being undefined, and new rates
 * return to the signed field through Wrapped. Divisions drop the fraction.
 */
#include "net/quic/quic_bandwidth.h"

#include "base/logging.h"

namespace net {
namespace {

constexpr uint64_t kMicrosecondsPerSecond = 1'000'000;
constexpr uint64_t kBitsPerByte = 8;

constexpr uint64_t Unsigned(int64_t value) { return static_cast<uint64_t>(value); }

uint64_t AmountPerPeriod(int64_t amount_per_second, QuicTime::Delta period) {
  return Unsigned(amount_per_second) * Unsigned(period.ToMicroseconds()) / kMicrosecondsPerSecond;
}

}  // namespace

QuicBandwidth QuicBandwidth::FromKBitsPerSecond(int64_t k_bits_per_second) {
  // Below this bound the factor of 1000 cannot carry a positive rate past the signed maximum.
  CHECK(k_bits_per_second < kQuicInfiniteBandwidth / 1000);
  return Wrapped(Unsigned(k_bits_per_second) * 1000);
}

QuicBandwidth QuicBandwidth::FromBytesPerSecond(int64_t bytes_per_second) {
  CHECK(bytes_per_second < kQuicInfiniteBandwidth / 8);
  return Wrapped(Unsigned(bytes_per_second) * kBitsPerByte);
}

QuicBandwidth QuicBandwidth::FromKBytesPerSecond(int64_t k_bytes_per_second) {
  CHECK(k_bytes_per_second < kQuicInfiniteBandwidth / 8000);
  return Wrapped(Unsigned(k_bytes_per_second) * 1000 * kBitsPerByte);
}

QuicBandwidth QuicBandwidth::FromBytesAndTimeDelta(uint64_t bytes, QuicTime::Delta delta) {
  // Divides before turning bytes into bits, so the rate is a whole number of bytes per second: 10
  // bytes in 3 microseconds give 3'333'333 bytes, thus 26'666'664 bits per second.
  return Wrapped(bytes * kMicrosecondsPerSecond / Unsigned(delta.ToMicroseconds()) * kBitsPerByte);
}

uint64_t QuicBandwidth::ToBytesPerPeriod(QuicTime::Delta period) const {
  // The rate is cut to whole bytes per second first, so 15 bits per second count as 1 byte.
  return AmountPerPeriod(ToBytesPerSecond(), period);
}

uint64_t QuicBandwidth::ToKBytesPerPeriod(QuicTime::Delta period) const {
  return AmountPerPeriod(ToKBytesPerSecond(), period);
}

QuicBandwidth QuicBandwidth::Add(QuicBandwidth other) const {
  return Wrapped(Unsigned(bits_per_second_) + Unsigned(other.bits_per_second_));
}

QuicBandwidth QuicBandwidth::Subtract(QuicBandwidth other) const {
  return Wrapped(Unsigned(bits_per_second_) - Unsigned(other.bits_per_second_));
}

QuicBandwidth QuicBandwidth::Scale(float factor) const {
  // Converting a float beyond the integer's range is undefined.
  constexpr float kLimit = 0x1p63f;
  const float scaled = static_cast<float>(bits_per_second_) * factor;
  if (scaled >= kLimit) return QuicBandwidth(kQuicInfiniteBandwidth);
  if (scaled <= -kLimit) return QuicBandwidth(-kQuicInfiniteBandwidth);
  return QuicBandwidth(static_cast<int64_t>(scaled));
}

QuicTime::Delta QuicBandwidth::TransferTime(uint64_t bytes) const {
  // Keeps the division below from dividing by zero. Otherwise 1500 bytes at 12'000 bits per second
  // take 1'000'000 microseconds.
  if (IsZero()) return QuicTime::Delta::Zero();
  const uint64_t microseconds =
      bytes * kBitsPerByte * kMicrosecondsPerSecond / Unsigned(bits_per_second_);
  return QuicTime::Delta::FromMicroseconds(static_cast<int64_t>(microseconds));
}

}  // namespace net
