#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/base/ip_endpoint.h"

namespace test {

inline net::IPEndPoint Loopback(uint16_t port = 0) { return {{127, 0, 0, 1}, port}; }

// A flags byte, the connection id and `payload`.
std::string Datagram(uint64_t connection_id, std::string_view payload = "..");

// A blocking UDP socket on a free loopback port.
class UdpPeer {
 public:
  struct Received {
    std::string bytes;
    net::IPEndPoint source;
  };

  UdpPeer();
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;
  ~UdpPeer();

  int fd() const { return fd_; }
  const net::IPEndPoint& address() const { return address_; }

  void Send(const net::IPEndPoint& destination, std::string_view bytes) const;
  // Nothing when no datagram comes within kPatience.
  std::optional<Received> Receive() const;

 private:
  int fd_;
  net::IPEndPoint address_;
};

}  // namespace test
