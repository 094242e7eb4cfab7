#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "net/base/ip_endpoint.h"

namespace net {

// Converts an endpoint to and from its form in handshake messages: family, address and port.
class QuicSocketAddressCoder {
 public:
  QuicSocketAddressCoder() = default;
  explicit QuicSocketAddressCoder(const IPEndPoint& address) : address_(address) {}

  // Empty unless the address is IPv4 or IPv6.
  std::string Encode() const;
  // A failure leaves the held endpoint unchanged.
  bool Decode(const char* data, size_t length);

  const IPAddressNumber& ip() const { return address_.address(); }
  uint16_t port() const { return address_.port(); }

 private:
  IPEndPoint address_;
};

}  // namespace net
