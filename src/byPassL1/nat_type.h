#pragma once

#include <array>
#include <cstdint>

#include "byPassL1/stun/nat_mapping.h"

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
