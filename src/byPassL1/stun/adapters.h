#pragma once

#include <cstdint>

#include "byPassL1/stun/socket_address.h"

struct ifaddrs;

// The addresses of this host's interfaces. A default adapter is an entry of the family whose
// interface is up and is not loopback.

namespace stun {

// The first two in `list`; null where there are fewer.
void GetDefaultAdapters(int family, const ifaddrs* list, const ifaddrs** first,
                        const ifaddrs** second);
bool HasAtLeastTwoAdapters(int family);
Result GetBestAddressForSocketBind(bool primary, int family, uint16_t port, CSocketAddress* out);

// `text` is the name of an interface, or one of the host's addresses.
Result GetSocketAddressForAdapter(int family, const char* text, uint16_t port, CSocketAddress* out);

}  // namespace stun
