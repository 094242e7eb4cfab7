#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/SharedOutInterface/layer_one_direct_connect_visitor_interface.h"

// Receives NAT detection results on the STUN client's thread. It must live until every detection
// that it was set for has reported.
class STUNClientVistorInterface {
 public:
  virtual void OnNATNewHoleDone(LayerOneDirectConnectCfg cfg) = 0;

 protected:
  ~STUNClientVistorInterface() = default;
};

// Runs NAT detections against one STUN server, one after the other, on a thread of its factory.
class STUNClientInterface {
 public:
  virtual void SetVistor(STUNClientVistorInterface* visitor) = 0;
  // From any local address.
  virtual void StartGetNewHole(uint16_t local_port) = 0;
  // From any local port.
  virtual void StartGetNewHole(std::string local_host) = 0;

 protected:
  ~STUNClientInterface() = default;
};

class STUNClientFactory {
 public:
  virtual std::shared_ptr<STUNClientInterface> GetSTUNClient(const std::string& server_host) = 0;
  virtual std::vector<std::string> GetSTUNServerHostList() = 0;

 protected:
  ~STUNClientFactory() = default;
};

namespace internal {
inline constinit std::atomic<STUNClientFactory*> g_default_stun_client_factory = nullptr;
}

// The factory is not owned. There is no bypass unless one is set before the socket system is built.
inline void SetSystemDefaultSTUNClientFactory(STUNClientFactory* factory) {
  internal::g_default_stun_client_factory = factory;
}
inline STUNClientFactory* GetSystemDefaultSTUNClientFactory() {
  return internal::g_default_stun_client_factory;
}
