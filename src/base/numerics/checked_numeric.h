#pragma once

#include <concepts>

namespace base::internal {

// How a computation left the range of its type. The codes combine as bits.
enum RangeConstraint {
  RANGE_VALID = 0,
  RANGE_UNDERFLOW = 1,
  RANGE_OVERFLOW = 2,
  RANGE_INVALID = 3,
};

// Fatal for a number that is none of the four codes.
RangeConstraint GetRangeConstraint(int integer_range_constraint);

// A signed integer that remembers whether any step of its computation overflowed.
template <std::signed_integral T>
class CheckedNumeric {
 public:
  constexpr CheckedNumeric(T value, RangeConstraint validity = RANGE_VALID)
      : value_(value), validity_(validity) {}

  constexpr bool IsValid() const { return validity_ == RANGE_VALID; }
  constexpr RangeConstraint validity() const { return validity_; }

  // Meaningless unless IsValid().
  constexpr T ValueUnsafe() const { return value_; }

  constexpr CheckedNumeric operator+(T other) const {
    T sum = 0;
    const bool out_of_range = __builtin_add_overflow(value_, other, &sum);
    return Next(sum, out_of_range, other > 0);
  }

  constexpr CheckedNumeric operator-(T other) const {
    T difference = 0;
    const bool out_of_range = __builtin_sub_overflow(value_, other, &difference);
    return Next(difference, out_of_range, other < 0);
  }

  constexpr CheckedNumeric operator*(T other) const {
    T product = 0;
    const bool out_of_range = __builtin_mul_overflow(value_, other, &product);
    return Next(product, out_of_range, (value_ < 0) == (other < 0));
  }

 private:
  constexpr CheckedNumeric Next(T value, bool out_of_range, bool upwards) const {
    if (!out_of_range) return {value, validity_};
    return {value, RangeConstraint(validity_ | (upwards ? RANGE_OVERFLOW : RANGE_UNDERFLOW))};
  }

  T value_;
  RangeConstraint validity_;
};

}  // namespace base::internal
