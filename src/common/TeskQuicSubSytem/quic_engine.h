#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/SharedOutInterface/quic_engine_base.h"
#include "common/SharedOutInterface/socket_event.h"

namespace kry {
class DatabaseServiceIf;
}
namespace net {
class IPEndPoint;
}

class TeskBaseNetworkLayer;
class TeskEpollProxy;
class TeskQuicClientEndPoint;
class TeskQuicSeverEndPoint;
class TeskQuicSocketSystem;
class TeskRelay;
class lumoSocketBase;
struct QC_CONNECTION_PARAM;

// One QUIC layer: its endpoints, its socket event proxy and, on a gateway, the relay link. Owned by
// the socket system. It is set up before any traffic and only read afterwards, by any thread.
class QuicEngine : public QuicEngineBase {
 public:
  QuicEngine(TeskQuicSocketSystem* container, int layer, TeskLowSocketPortInterface* port);
  ~QuicEngine() override;

  // Opens a listening socket and returns how many there are now. A failed bind is fatal.
  uint64_t createServerEndPoint(const net::IPEndPoint& self_address);

  // These four are the client endpoint's operations, for the layer engines.
  uint64_t createClientEndPoint(uint64_t connection_id, const net::IPEndPoint& self_address,
                                const net::IPEndPoint& peer_address, UniqueFdDirection direction,
                                int endpoint_index);
  int clientConnectRemote(uint64_t connection_id, const QC_CONNECTION_PARAM& param);
  bool GetEndPointAddrById(uint64_t connection_id, net::IPEndPoint* self_address,
                           net::IPEndPoint* peer_address) const;
  int clientSendRefreshJWTReq(uint64_t connection_id, uint32_t host_id, const std::string& token);

  TeskQuicSocketSystem* container() const { return container_; }
  TeskQuicSeverEndPoint* server_ep() const { return server_ep_.get(); }
  TeskQuicClientEndPoint* client_ep() const { return client_ep_.get(); }
  TeskEpollProxy* epoll_proxy() const { return epoll_proxy_.get(); }
  // Null except on layer 1 of a gateway.
  TeskRelay* Relay() const { return relay_.get(); }

  // Devices and app servers must install a store: db() is fatal without one.
  void set_db(kry::DatabaseServiceIf* db) { db_ = db; }
  kry::DatabaseServiceIf* db() const;

  lumoSocketBase* getLumoSocketBase() const { return lumo_socket_base_; }
  void setLumoSocketBase(lumoSocketBase* registry) { lumo_socket_base_ = registry; }

  // Null on a gateway.
  TeskBaseNetworkLayer* GetTeskBaseNetworkLayer() const { return network_layer_; }
  void SetTeskBaseNetworkLayer(TeskBaseNetworkLayer* layer) { network_layer_ = layer; }

 private:
  void Initialize();

  std::unique_ptr<TeskQuicSeverEndPoint> server_ep_;
  std::unique_ptr<TeskQuicClientEndPoint> client_ep_;
  std::unique_ptr<TeskEpollProxy> epoll_proxy_;
  std::unique_ptr<TeskRelay> relay_;
  kry::DatabaseServiceIf* db_ = nullptr;
  TeskQuicSocketSystem* const container_;
  lumoSocketBase* lumo_socket_base_ = nullptr;
  TeskBaseNetworkLayer* network_layer_ = nullptr;
};
