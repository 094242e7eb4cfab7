#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/byte_io.h"
#include "byPassL1/stun/result.h"
#include "byPassL1/stun/stun_types.h"

namespace stun {

// An IPv4 or IPv6 address and port, as the system stores them. A plain value; 0.0.0.0:0 by default.
class CSocketAddress {
 public:
  CSocketAddress() : CSocketAddress(INADDR_ANY, 0) {}
  // Both in host order.
  CSocketAddress(uint32_t ipv4, uint16_t port);
  // An IPv6 `address` must be the head of a whole sockaddr_in6.
  explicit CSocketAddress(const sockaddr& address);
  explicit CSocketAddress(const sockaddr_storage& address);
  explicit CSocketAddress(const sockaddr_in& address);
  explicit CSocketAddress(const sockaddr_in6& address);

  // Four bytes make an IPv4 address, and sixteen an IPv6 address.
  static CSocketAddress FromIP(base::ByteSpan ip, uint16_t port = 0);
  static CSocketAddress Any(int family, uint16_t port = 0);
  static Result GetLocalHost(int family, CSocketAddress* out);

  uint16_t GetFamily() const { return generic_.sa_family; }

  void SetPort(uint16_t port);
  uint16_t GetPort() const;
  uint16_t GetPort_NBO() const;
  CSocketAddress WithPort(uint16_t port) const;

  // In network order.
  base::ByteSpan ip() const;
  size_t GetIPLength() const { return ip().size(); }
  // Both return the number of bytes copied: 0 when they do not fit. Only an IPv4 address has a
  // host order.
  size_t GetIP(void* out, size_t size) const;
  size_t GetIP_NBO(void* out, size_t size) const;

  const sockaddr* GetSockAddr() const { return &generic_; }
  socklen_t GetSockAddrLength() const { return IsIPv4() ? sizeof v4_ : sizeof v6_; }

  bool IsSameIP(const CSocketAddress& other) const;
  bool IsSameIP_and_Port(const CSocketAddress& other) const;
  bool IsIPAddressZero() const;

  // "192.0.2.1:3478" or "2001:db8::1.3478". The buffer must suit the family's longest text.
  Result ToStringBuffer(char* buffer, size_t size) const;
  Result ToString(std::string* out) const;
  // For log lines; empty on failure.
  std::string ToString() const;

  // Masks or unmasks port and address for XOR-MAPPED-ADDRESS.
  void ApplyStunXorMap(const StunTransactionId& id);

 private:
  bool IsIPv4() const { return GetFamily() == AF_INET; }
  std::span<uint8_t> mutable_ip();

  union {
    sockaddr_in6 v6_{};
    sockaddr_in v4_;
    sockaddr generic_;
  };
};

}  // namespace stun
