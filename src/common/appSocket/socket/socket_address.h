#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include "net/base/ip_endpoint.h"

// Writes `endpoint` as the 16 bytes of a sockaddr_in, whatever `*length` held. False unless it is
// an IPv4 endpoint.
inline bool WriteSocketAddress(const net::IPEndPoint& endpoint, sockaddr* address,
                               socklen_t* length) {
  *length = sizeof(sockaddr_in);
  return endpoint.GetFamily() == net::ADDRESS_FAMILY_IPV4 && endpoint.ToSockAddr(address, length);
}
