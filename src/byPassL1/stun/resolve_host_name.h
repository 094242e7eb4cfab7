#pragma once

#include "byPassL1/stun/socket_address.h"

namespace stun {

// Both give an address with port 0. The first may block on a name server.
Result ResolveHostName(const char* text, int family, bool numericOnly, CSocketAddress* out);
Result NumericIPToAddress(int family, const char* text, CSocketAddress* out);

}  // namespace stun
