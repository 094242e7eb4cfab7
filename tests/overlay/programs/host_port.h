#pragma once

#include <netinet/in.h>

#include <cstdint>

namespace test {

// The overlay's address of host `host_id` at `port`, as the socket calls take it.
inline sockaddr_in HostPort(uint32_t host_id, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(host_id);
  return address;
}

}  // namespace test
