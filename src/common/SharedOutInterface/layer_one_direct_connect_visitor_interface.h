#pragma once

#include <cstdint>

#include "net/base/ip_endpoint.h"

// The result of a NAT detection or, once exchanged, the description of the peer.
struct LayerOneDirectConnectCfg {
  bool can_bypass = false;
  int32_t nat_type = 0;
  net::IPEndPoint self_local_address{net::IPAddressNumber{0, 0, 0, 0}, 0};
  net::IPEndPoint self_real_address{net::IPAddressNumber{0, 0, 0, 0}, 0};  // As seen from outside.
};

// The outcome of one UDP hole test.
struct HoleTestResult {
  bool success = false;
  uint32_t socket_fd = 0;
  uint32_t send_count = 0;
  uint32_t rx_count = 0;
};

// A layer-2 connection as the layer-one bypass sees it. Results arrive on the connection's thread.
class LayerOneDirectConnectVisitorInterface {
 public:
  virtual void OnNATNewHoleDone(LayerOneDirectConnectCfg cfg) = 0;
  virtual void OnHoleTestDone(HoleTestResult result) = 0;
  virtual int GetSocketFd() const = 0;

 protected:
  ~LayerOneDirectConnectVisitorInterface() = default;
};
