#include "net/base/net_util.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/logging.h"
#include "base/strings/string_util.h"

namespace net {
namespace {

constexpr IPAddressNumber kIPv4Loopback = {127, 0, 0, 1};
constexpr IPAddressNumber kIPv6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr size_t kIPv4LoopbackPrefixBits = 8;
constexpr size_t kMaxHostNameLength = 255;

std::string NormalizeHostname(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  return base::ToLowerASCII(host);
}

bool IsLocalName(std::string_view name) {
  return name == "localhost" || name == "localhost.localdomain" || name.ends_with(".localhost");
}

bool IsLocalIPv6Name(std::string_view name) {
  return name == "localhost6" || name == "localhost6.localdomain6";
}

IPEndPoint ToEndPoint(const sockaddr* address, socklen_t length) {
  IPEndPoint endpoint;
  if (!endpoint.FromSockAddr(address, length)) CHECK(false);
  return endpoint;
}

}  // namespace

SockaddrStorage& SockaddrStorage::operator=(const SockaddrStorage& other) {
  addr_len = other.addr_len;
  // The kernel reports an address's full length even when it had to cut it.
  std::memmove(addr, other.addr, std::min<size_t>(addr_len, sizeof(addr_storage)));
  return *this;
}

int SetNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL, 0);
  return flags == -1 ? -1 : fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

std::string NetAddressToString(const sockaddr* address, socklen_t length) {
  return ToEndPoint(address, length).ToStringWithoutPort();
}

std::string NetAddressToStringWithPort(const sockaddr* address, socklen_t length) {
  return ToEndPoint(address, length).ToString();
}

const uint16_t* GetPortFieldFromSockaddr(const sockaddr* address, socklen_t /*length*/) {
  switch (address->sa_family) {
    case AF_INET:
      return &reinterpret_cast<const sockaddr_in*>(address)->sin_port;
    case AF_INET6:
      return &reinterpret_cast<const sockaddr_in6*>(address)->sin6_port;
  }
  CHECK(false);
  return nullptr;
}

int GetPortFromSockaddr(const sockaddr* address, socklen_t length) {
  return ntohs(*GetPortFieldFromSockaddr(address, length));
}

int ConvertAddressFamily(AddressFamily family) {
  switch (family) {
    case ADDRESS_FAMILY_UNSPECIFIED:
      return AF_UNSPEC;
    case ADDRESS_FAMILY_IPV4:
      return AF_INET;
    case ADDRESS_FAMILY_IPV6:
      return AF_INET6;
  }
  CHECK(false);
  return AF_UNSPEC;
}

std::string GetHostName() {
  char name[kMaxHostNameLength + 1] = {};
  if (const int result = gethostname(name, kMaxHostNameLength); result != 0) {
    VLOG(1) << "gethostname() failed with " << result;
    return {};
  }
  return name;
}

bool ResolveLocalHostname(std::string_view host, uint16_t port, AddressList* addresses) {
  const std::string name = NormalizeHostname(host);
  addresses->clear();
  const bool ipv6_only = IsLocalIPv6Name(name);
  if (!ipv6_only && !IsLocalName(name)) return false;

  addresses->emplace_back(kIPv6Loopback, port);
  if (!ipv6_only) addresses->emplace_back(kIPv4Loopback, port);
  return true;
}

bool IsLocalhost(std::string_view host) {
  const std::string name = NormalizeHostname(host);
  if (IsLocalName(name) || IsLocalIPv6Name(name)) return true;

  IPAddressNumber address;
  return ParseIPLiteralToNumber(host, &address) &&
         IPNumberMatchesPrefix(address, kIPv4Loopback, kIPv4LoopbackPrefixBits);
}

}  // namespace net
