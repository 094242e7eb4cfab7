#pragma once

#include <algorithm>
#include <cstddef>

// The one rule by which the bounds that strangers share hold each address to its part: the
// endpoint's table of connections that have had no hello accepted, and the relay link's budget of
// host queries.

// The parts into which such a bound is cut: one IP address, without its port, may take one of them,
// and at least one place, so that a flood from one address leaves the rest to everybody else. So no
// more than this many addresses hold their whole share at once.
inline constexpr size_t kAddressShares = 16;

constexpr size_t AddressShareOf(size_t bound) {
  return std::max<size_t>(bound / kAddressShares, 1);
}

// How many addresses can hold their whole share of such a bound at once: kAddressShares when the
// bound divides evenly, and up to twice as many less one when it does not.
constexpr size_t AddressesAtShareOf(size_t bound) { return bound / AddressShareOf(bound); }

// Whether `taken` of such a bound crowds others out, so that each address is held to its share.
// Below half nobody is: the devices behind one busy address connect as fast as the gateway lets
// them, and a flood from one address still leaves the other half to everybody else.
constexpr bool CrowdsOthersOut(size_t taken, size_t bound) { return taken >= bound / 2; }
