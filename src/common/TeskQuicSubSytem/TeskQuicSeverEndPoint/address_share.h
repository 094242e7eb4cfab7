#pragma once

#include <algorithm>
#include <cstddef>

// What one IP address, without its port, may take of a bound that strangers share: a sixteenth, and
// at least one, so that a flood from one address leaves the rest to everybody else.
constexpr size_t AddressShareOf(size_t bound) { return std::max<size_t>(bound / 16, 1); }
