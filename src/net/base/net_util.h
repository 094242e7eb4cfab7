#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/base/ip_endpoint.h"

namespace net {

using AddressList = std::vector<IPEndPoint>;

// Room for a socket address of any family, made by the code that makes the socket call.
struct SockaddrStorage {
  SockaddrStorage() {}  // Leaves the storage uncleared.
  SockaddrStorage(const SockaddrStorage& other) { *this = other; }
  SockaddrStorage& operator=(const SockaddrStorage& other);

  sockaddr_storage addr_storage;
  socklen_t addr_len = sizeof(addr_storage);
  sockaddr* const addr = reinterpret_cast<sockaddr*>(&addr_storage);
};

// -1 on failure, with errno set.
int SetNonBlocking(int fd);

// These take complete AF_INET or AF_INET6 addresses only.
std::string NetAddressToString(const sockaddr* address, socklen_t length);
std::string NetAddressToStringWithPort(const sockaddr* address, socklen_t length);
const uint16_t* GetPortFieldFromSockaddr(const sockaddr* address, socklen_t length);
int GetPortFromSockaddr(const sockaddr* address, socklen_t length);

// AF_UNSPEC, AF_INET or AF_INET6.
int ConvertAddressFamily(AddressFamily family);

// Empty on failure.
std::string GetHostName();

// Fills `addresses` with the loopback endpoints of a name such as "localhost".
bool ResolveLocalHostname(std::string_view host, uint16_t port, AddressList* addresses);

// True for a local host name and for an IPv4 literal in 127.0.0.0/8.
bool IsLocalhost(std::string_view host);

}  // namespace net
