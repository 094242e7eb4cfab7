#pragma once

#include <array>
#include <cstdint>

// How a NAT maps a local end point to a public one. A peer may send any other value.
enum NatType : int32_t {
  NatType_Unknown = 0,  // Also a failed detection.
  NatType_DirectMapping = 1,
  NatType_EndpointIndependentMapping = 2,
  NatType_AddressDependentMapping = 3,
  NatType_AddressAndPortDependentMapping = 4,
};

inline constexpr std::array<const char*, 5> kNatTypeNames = {
    "NatType_Unknown",
    "NatType_DirectMapping",
    "NatType_EndpointIndependentMapping",
    "NatType_AddressDependentMapping",
    "NatType_AddressAndPortDependentMapping",
};

// True when a peer reaches the host under the very end point that the STUN server saw.
constexpr bool HasStableMapping(int32_t nat_type) {
  return nat_type == NatType_DirectMapping || nat_type == NatType_EndpointIndependentMapping;
}
