#pragma once

#include <cstdint>
#include <string>

#include "net/base/ip_address_number.h"

struct sockaddr;

namespace net {

// An IP address and a port in host byte order. A plain value: copied between threads, never shared.
class IPEndPoint {
 public:
  constexpr IPEndPoint() = default;
  constexpr IPEndPoint(const IPAddressNumber& address, uint16_t port)
      : address_(address), port_(port) {}

  const IPAddressNumber& address() const { return address_; }
  uint16_t port() const { return port_; }

  AddressFamily GetFamily() const { return GetAddressFamily(address_); }
  // AF_INET or AF_INET6; the endpoint must hold an address.
  int GetSockAddrFamily() const;

  // `address_length` holds the room at `address` on entry and the size written on success.
  bool ToSockAddr(sockaddr* address, uint32_t* address_length) const;
  bool FromSockAddr(const sockaddr* sock_addr, uint32_t sock_addr_length);

  std::string ToString() const { return IPAddressToStringWithPort(address_, port_); }
  std::string ToStringWithoutPort() const { return IPAddressToString(address_); }

  // IPv4 before IPv6, then by address, then by port.
  // NOLINTNEXTLINE(modernize-use-nullptr): tidy 14 takes the 0 of a defaulted <=> for a pointer
  constexpr auto operator<=>(const IPEndPoint&) const = default;

 private:
  IPAddressNumber address_;
  uint16_t port_ = 0;
};

}  // namespace net
