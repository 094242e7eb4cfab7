#pragma once

#include <bit>
#include <cstdint>

namespace net {

// An unsigned 16-bit float for microsecond deltas: 5 exponent bits above 11 mantissa bits, with a
// hidden twelfth. Values of up to 12 bits stand for themselves.
inline constexpr int kUFloat16MantissaBits = 11;
inline constexpr uint64_t kUFloat16ExactLimit = 1 << (kUFloat16MantissaBits + 1);
inline constexpr uint64_t kUFloat16MaxValue = 0x3FFC0000000;

// Rounds down and saturates.
constexpr uint16_t EncodeUFloat16(uint64_t value) {
  if (value < kUFloat16ExactLimit) return static_cast<uint16_t>(value);
  if (value >= kUFloat16MaxValue) return 0xFFFF;
  const auto exponent = std::bit_width(value) - (kUFloat16MantissaBits + 1);
  // The hidden bit carries into the exponent field, which so holds exponent + 1.
  return static_cast<uint16_t>((value >> exponent) + (exponent << kUFloat16MantissaBits));
}

constexpr uint64_t DecodeUFloat16(uint16_t encoded) {
  if (encoded < kUFloat16ExactLimit) return encoded;
  const uint64_t exponent = (encoded >> kUFloat16MantissaBits) - 1;
  return (encoded - (exponent << kUFloat16MantissaBits)) << exponent;
}

}  // namespace net
