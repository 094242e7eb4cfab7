#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

// An echo service and its client, on the application sockets of an EndpointSystem. Streams use the
// given port, and datagrams the one after it.
namespace platform {

inline constexpr uint16_t kDefaultEchoPort = 7000;

// A host's overlay address at `port`: its id as an IPv4 address, as the socket calls take it.
inline sockaddr_in HostPort(uint32_t host_id, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(host_id);
  return address;
}

// Serves on threads of its own until the process ends. False, after an error line, when it cannot
// listen.
[[nodiscard]] bool StartEchoService(uint32_t host_id, uint16_t port);

struct EchoRoute {
  uint32_t from;  // The host of this process.
  uint32_t to;
  uint16_t port = kDefaultEchoPort;
  // How long nothing may come back.
  std::chrono::seconds patience{30};
  // The most bytes a second that a stream sends; 0 sends as fast as it can.
  uint64_t rate = 0;
};

// These send a pattern and compare what returns. They give what went wrong, or an empty text.
// The log has a line when a stream starts and when it ends.
[[nodiscard]] std::string CheckStreamEcho(const EchoRoute& route, uint64_t bytes);
// Datagrams of differing sizes, one at a time; one that is lost is sent again.
[[nodiscard]] std::string CheckDatagramEcho(const EchoRoute& route, uint64_t count);

}  // namespace platform
