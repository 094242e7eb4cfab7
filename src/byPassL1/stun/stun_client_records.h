#pragma once

#include <cstdint>

#include "byPassL1/stun/nat_mapping.h"
#include "byPassL1/stun/socket_address.h"

namespace stun {

// Whose datagrams the NAT lets in (RFC 5780, section 4.4). A host without NAT is
// endpoint-independent.
enum FilteringType : int32_t {
  kFilteringUnknown = 0,
  kFilteringEndpointIndependent = 2,
  kFilteringAddressDependent = 3,
  kFilteringAddressAndPortDependent = 4,
};

struct StunClientLogicConfig {
  CSocketAddress serverAddress;
  // No wait between sends; the caller's own waiting decides how long answers may take.
  bool fImmediateTimeout = false;
  uint32_t retryIntervalSeconds = 0;  // 0 means 3.
  uint32_t maxSends = 0;              // For each test; 0 means 2.
  bool fRunBehaviorTests = false;
  bool fRunFilteringTests = false;
};

// What the tests have found. In PA, AP and AA the first letter is the server's primary or alternate
// IP address, and the second its primary or alternate port.
struct StunClientResults {
  void Init() { *this = StunClientResults(); }

  bool fBindingTestSuccess = false;
  bool fLocalIsMapped = false;  // There is no NAT on the path.
  CSocketAddress addrLocal;
  CSocketAddress addrMapped;

  bool fOtherAddressKnown = false;
  CSocketAddress addrTargetPA;
  CSocketAddress addrTargetAP;
  CSocketAddress addrTargetAA;

  bool fBehaviorTestSuccess = false;
  NatType natType = NatType_Unknown;
  CSocketAddress addrMappedViaAP;
  CSocketAddress addrMappedViaAA;

  bool fFilteringDone = false;
  FilteringType filteringType = kFilteringUnknown;
  bool fTest2Answered = false;
  bool fTest3Answered = false;
};

}  // namespace stun
