#pragma once

#include <cstdint>

namespace net {

// An unsigned 128-bit integer whose arithmetic wraps.
class uint128 {
 public:
  constexpr uint128() = default;
  constexpr uint128(uint64_t low) : value_(low) {}
  constexpr uint128(uint64_t high, uint64_t low) : value_(Native{high} << 64 | low) {}

  constexpr uint128& operator+=(uint128 other) { return Assign(value_ + other.value_); }
  constexpr uint128& operator*=(uint128 other) { return Assign(value_ * other.value_); }
  constexpr uint128& operator&=(uint128 other) { return Assign(value_ & other.value_); }
  constexpr uint128& operator<<=(unsigned bits) { return Assign(bits < 128 ? value_ << bits : 0); }

  friend constexpr uint128 operator*(uint128 a, uint128 b) { return a *= b; }
  friend constexpr uint128 operator<<(uint128 a, unsigned bits) { return a <<= bits; }
  friend constexpr uint128 operator^(uint128 a, uint128 b) { return a.Assign(a.value_ ^ b.value_); }
  friend constexpr uint128 operator~(uint128 a) { return a.Assign(~a.value_); }
  friend constexpr bool operator==(uint128, uint128) = default;

  friend constexpr uint64_t Uint128Low64(uint128 v);
  friend constexpr uint64_t Uint128High64(uint128 v);

 private:
  __extension__ using Native = unsigned __int128;

  constexpr uint128& Assign(Native value) {
    value_ = value;
    return *this;
  }

  Native value_ = 0;
};

constexpr uint64_t Uint128Low64(uint128 v) { return static_cast<uint64_t>(v.value_); }
constexpr uint64_t Uint128High64(uint128 v) { return static_cast<uint64_t>(v.value_ >> 64); }

}  // namespace net
