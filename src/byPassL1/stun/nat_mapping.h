#pragma once

#include <cstdint>

// How a NAT maps a local end point to a public one. A peer may send any other value.
enum NatType : int32_t {
  NatType_Unknown = 0,  // Also a failed detection.
  NatType_DirectMapping = 1,
  NatType_EndpointIndependentMapping = 2,
  NatType_AddressDependentMapping = 3,
  NatType_AddressAndPortDependentMapping = 4,
};
