#include "net/base/ip_endpoint.h"

#include <netinet/in.h>

#include <cstring>

#include "base/logging.h"

namespace net {
namespace {

template <typename SocketAddress>
bool CopyIfItFits(const SocketAddress& source, sockaddr* address, uint32_t* address_length) {
  if (*address_length < sizeof(source)) return false;
  *address_length = sizeof(source);
  std::memcpy(address, &source, sizeof(source));
  return true;
}

}  // namespace

int IPEndPoint::GetSockAddrFamily() const {
  if (address_.size() == kIPv4AddressSize) return AF_INET;
  if (address_.size() == kIPv6AddressSize) return AF_INET6;
  CHECK(false) << "Bad IP address";
  return AF_UNSPEC;
}

bool IPEndPoint::ToSockAddr(sockaddr* address, uint32_t* address_length) const {
  CHECK(address);
  CHECK(address_length);
  if (address_.size() == kIPv4AddressSize) {
    sockaddr_in ipv4{};
    ipv4.sin_family = AF_INET;
    ipv4.sin_port = htons(port_);
    std::memcpy(&ipv4.sin_addr, address_.data(), kIPv4AddressSize);
    return CopyIfItFits(ipv4, address, address_length);
  }
  if (address_.size() == kIPv6AddressSize) {
    sockaddr_in6 ipv6{};
    ipv6.sin6_family = AF_INET6;
    ipv6.sin6_port = htons(port_);
    std::memcpy(&ipv6.sin6_addr, address_.data(), kIPv6AddressSize);
    return CopyIfItFits(ipv6, address, address_length);
  }
  return false;
}

bool IPEndPoint::FromSockAddr(const sockaddr* sock_addr, uint32_t sock_addr_length) {
  CHECK(sock_addr);
  const uint8_t* bytes = nullptr;
  size_t size = 0;
  if (!GetIPAddressFromSockAddr(sock_addr, sock_addr_length, &bytes, &size, &port_)) return false;
  address_ = IPAddressNumber(bytes, bytes + size);
  return true;
}

}  // namespace net
