#pragma once

#include <cstdint>
#include <string>

#include "net/base/ip_endpoint.h"

// An application socket's request to connect over one stream of a layer-2 connection.
struct AppSocketConnectInfo {
  std::string to_string() const;
  bool operator==(const AppSocketConnectInfo&) const = default;

  uint32_t protocol = 0;  // net::kByteStreamProtocol or net::kDatagramProtocol.
  uint64_t connection_id = 0;
  uint32_t stream_id = 0;
  net::IPEndPoint source;
  // Through a proxy server, `destination` is that server and `proxy` is what the application
  // asked for.
  net::IPEndPoint destination;
  net::IPEndPoint proxy;
};
