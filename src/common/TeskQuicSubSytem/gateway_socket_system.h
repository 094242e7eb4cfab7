#pragma once

#include <cstdint>
#include <functional>
#include <unordered_map>

#include "common/TeskQuicSubSytem/TeskQuicSeverEndPoint/stranger_holdings.h"
#include "common/TeskQuicSubSytem/tesk_quic_socket_system.h"

namespace net {
class IPEndPoint;
}

// What was created for one listening endpoint. Nothing reads it back.
struct SOCK_SERVER_INFO {
  uint32_t reserved = 0;
  uint64_t server_endpoint_id = 0;
  uint64_t unused = 0;
};

// What the socket systems of both gateways have in common. Each gateway's is a process-wide
// singleton, built by qc_module_init on the main thread and never deleted. One thread creates the
// endpoints; after that any thread may read the system.
class GatewaySocketSystem : public TeskQuicSocketSystem {
 public:
  // A gateway has no second layer to tell, and verifies no tokens.
  void CoordinateEngineEvent(TESK_LAYER, TESK_LAYER, PROTOCOL_ENGINE_EVENT_TYPE, void*) override {}
  void GetJWSKeyPair(const std::string&, std::string&, std::string&, uint32_t&) override {}

  // What strangers hold at the listening endpoint, given to `report` on its dispatch loop. Nothing
  // happens before the endpoint listens.
  void GatherStrangerHoldings(std::function<void(const StrangerHoldings&)> report);

 protected:
  // Starts to listen, then blocks until the relay accepts. Endpoint numbers start at 2.
  int CreateEndpoint(const char* operation, const net::IPEndPoint& self_address);

 private:
  void WaitForRelay();

  std::unordered_map<uint32_t, SOCK_SERVER_INFO> endpoints_;
  uint32_t endpoint_counter_ = 1;
};

class QuicTeskFrontGWSystem final : public GatewaySocketSystem {
 public:
  static QuicTeskFrontGWSystem* GetInstance();
  static void init_System();

  int createFgwEndPoint(const net::IPEndPoint& self_address) {
    return CreateEndpoint(__func__, self_address);
  }
};

class QuicTeskBackGWSystem final : public GatewaySocketSystem {
 public:
  static QuicTeskBackGWSystem* GetInstance();
  static void init_System();

  int createBgwEndPoint(const net::IPEndPoint& self_address) {
    return CreateEndpoint(__func__, self_address);
  }
};
