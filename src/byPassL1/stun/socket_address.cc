#include "byPassL1/stun/socket_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace stun {
namespace {

constexpr size_t kPortTextSize = sizeof(":65535") - 1;
constexpr size_t kIPv4TextSize = INET_ADDRSTRLEN + kPortTextSize;
constexpr size_t kIPv6TextSize = INET6_ADDRSTRLEN + kPortTextSize;

}  // namespace

CSocketAddress::CSocketAddress(uint32_t ipv4, uint16_t port) {
  v4_ = {.sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {htonl(ipv4)}, .sin_zero = {}};
}

CSocketAddress::CSocketAddress(const sockaddr& address) {
  std::memcpy(&v6_, &address, address.sa_family == AF_INET6 ? sizeof v6_ : sizeof generic_);
}

CSocketAddress::CSocketAddress(const sockaddr_storage& address) {
  std::memcpy(&v6_, &address, address.ss_family == AF_INET6 ? sizeof v6_ : sizeof generic_);
}

CSocketAddress::CSocketAddress(const sockaddr_in& address) { v4_ = address; }

CSocketAddress::CSocketAddress(const sockaddr_in6& address) : v6_(address) {}

CSocketAddress CSocketAddress::FromIP(base::ByteSpan ip, uint16_t port) {
  CSocketAddress address = Any(ip.size() == sizeof(in6_addr) ? AF_INET6 : AF_INET, port);
  if (ip.size() == address.GetIPLength()) std::ranges::copy(ip, address.mutable_ip().begin());
  return address;
}

CSocketAddress CSocketAddress::Any(int family, uint16_t port) {
  CSocketAddress address(INADDR_ANY, port);
  if (family == AF_INET6) address.v6_.sin6_family = AF_INET6;
  return address;
}

Result CSocketAddress::GetLocalHost(int family, CSocketAddress* out) {
  if (!out || (family != AF_INET && family != AF_INET6)) return kResultFail;
  *out = family == AF_INET ? CSocketAddress(INADDR_LOOPBACK, 0) : FromIP(in6addr_loopback.s6_addr);
  return kResultOk;
}

// Both families keep the port in the same place.
void CSocketAddress::SetPort(uint16_t port) { v6_.sin6_port = htons(port); }

uint16_t CSocketAddress::GetPort_NBO() const { return v6_.sin6_port; }

uint16_t CSocketAddress::GetPort() const { return ntohs(GetPort_NBO()); }

CSocketAddress CSocketAddress::WithPort(uint16_t port) const {
  CSocketAddress address = *this;
  address.SetPort(port);
  return address;
}

base::ByteSpan CSocketAddress::ip() const {
  return IsIPv4() ? base::AsBytes(&v4_.sin_addr, sizeof v4_.sin_addr)
                  : base::ByteSpan(v6_.sin6_addr.s6_addr);
}

std::span<uint8_t> CSocketAddress::mutable_ip() {
  return {const_cast<uint8_t*>(ip().data()), ip().size()};
}

size_t CSocketAddress::GetIP(void* out, size_t size) const {
  const size_t copied = GetIP_NBO(out, size);
  if (copied != 0 && IsIPv4()) {
    const uint32_t host_order = ntohl(v4_.sin_addr.s_addr);
    std::memcpy(out, &host_order, sizeof host_order);
  }
  return copied;
}

size_t CSocketAddress::GetIP_NBO(void* out, size_t size) const {
  if (!out || size < GetIPLength()) return 0;
  std::ranges::copy(ip(), static_cast<uint8_t*>(out));
  return GetIPLength();
}

bool CSocketAddress::IsSameIP(const CSocketAddress& other) const {
  if (GetFamily() != other.GetFamily()) return false;
  if (IsIPv4() || GetFamily() == AF_INET6) return std::ranges::equal(ip(), other.ip());
  return std::ranges::equal(generic_.sa_data, other.generic_.sa_data);
}

bool CSocketAddress::IsSameIP_and_Port(const CSocketAddress& other) const {
  return IsSameIP(other) && GetPort() == other.GetPort();
}

bool CSocketAddress::IsIPAddressZero() const {
  return std::ranges::all_of(ip(), [](uint8_t byte) { return byte == 0; });
}

Result CSocketAddress::ToStringBuffer(char* buffer, size_t size) const {
  if (!buffer || size == 0) return kResultInvalidArg;
  buffer[0] = '\0';
  if (!IsIPv4() && GetFamily() != AF_INET6) return kResultFail;
  if (size < (IsIPv4() ? kIPv4TextSize : kIPv6TextSize)) return kResultInvalidArg;
  const auto room = static_cast<socklen_t>(std::min(size, kIPv6TextSize));
  if (!inet_ntop(GetFamily(), ip().data(), buffer, room)) return SystemError(errno);
  const size_t used = std::strlen(buffer);
  std::snprintf(buffer + used, room - used, "%c%d", IsIPv4() ? ':' : '.', GetPort());
  return kResultOk;
}

Result CSocketAddress::ToString(std::string* out) const {
  if (!out) return kResultInvalidArg;
  char text[kIPv6TextSize];
  STUN_RETURN_IF_FAILED(ToStringBuffer(text, sizeof text));
  *out = text;
  return kResultOk;
}

std::string CSocketAddress::ToString() const {
  std::string text;
  ToString(&text);
  return text;
}

void CSocketAddress::ApplyStunXorMap(const StunTransactionId& id) {
  SetPort(GetPort() ^ (id[0] << 8 | id[1]));
  const std::span<uint8_t> address = mutable_ip();
  for (size_t i = 0; i < address.size(); ++i) address[i] ^= id[i];
}

}  // namespace stun
