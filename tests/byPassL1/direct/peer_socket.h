#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net/base/ip_endpoint.h"

namespace test {

// A UDP socket of the test on loopback, playing a peer or a stranger of the bypass.
class PeerSocket {
 public:
  // Port 0 lets the kernel choose. Fatal when it cannot bind.
  explicit PeerSocket(const net::IPEndPoint& address);
  PeerSocket(const PeerSocket&) = delete;
  PeerSocket& operator=(const PeerSocket&) = delete;
  ~PeerSocket();

  const net::IPEndPoint& address() const { return address_; }
  void SendTo(const net::IPEndPoint& target, const std::string& bytes) const;

  struct Datagram {
    std::string bytes;
    net::IPEndPoint source;
  };
  // The next datagram, waiting at most `patience_ms` for it.
  std::optional<Datagram> Receive(int patience_ms) const;
  // What is already queued.
  std::vector<Datagram> Drain() const;

 private:
  int fd_ = -1;
  net::IPEndPoint address_;
};

net::IPEndPoint Loopback(uint8_t last_byte, uint16_t port);

// A first port of `count` consecutive ports that are all free on `host`.
uint16_t FreePortRange(uint8_t host, int count);

}  // namespace test
