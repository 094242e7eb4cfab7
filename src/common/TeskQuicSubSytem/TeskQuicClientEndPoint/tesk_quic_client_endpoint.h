#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/SharedOutInterface/qc_connection_param.h"
#include "common/SharedOutInterface/qc_error_type.h"
#include "common/SharedOutInterface/screen_state.h"
#include "common/SharedOutInterface/socket_event.h"

namespace base {
class MessageLoop;
}
namespace net {
class IPEndPoint;
}

class QuicEngine;
class TeskQuicClient;

enum CLIENT_RESET_TYPE : int {
  kResetUnknown = 0,
  kResetProtocolAndUdp = 1,
  kResetProtocol = 2,
  kResetUdp = 3,
};

// The client connections of one engine, by connection id. Owned by the engine. The layer engine
// drives it from its own thread, and hears of results through TeskBaseNetworkLayer on each
// client's loop. Any thread may call it unless a method says otherwise, and only the resets wait.
class TeskQuicClientEndPoint {
 public:
  explicit TeskQuicClientEndPoint(QuicEngine* engine) : quic_engine_(engine) {}
  TeskQuicClientEndPoint(const TeskQuicClientEndPoint&) = delete;
  TeskQuicClientEndPoint& operator=(const TeskQuicClientEndPoint&) = delete;
  virtual ~TeskQuicClientEndPoint();

  QuicEngine* getQuicEngine() const { return quic_engine_; }

  // The engine thread only. Returns the id, or 0 without a usable descriptor. An id that is still
  // held is fatal. The time-out of the hello runs from here on.
  uint64_t createEndpoint(uint64_t connection_id, const net::IPEndPoint& self_address,
                          const net::IPEndPoint& peer_address, UniqueFdDirection direction,
                          int endpoint_index);
  // The connection's stream node must exist by now. The options must hold the host id, and belong
  // to the client's loop from here on. 0, or kQcNoSuchConnection.
  int connect(uint64_t connection_id, const QC_CONNECTION_PARAM& param);

  // Whether the id is held. Fills only `self_address`, which may be null.
  bool GetEndPointAddrById(uint64_t connection_id, net::IPEndPoint* self_address,
                           net::IPEndPoint* peer_address) const;
  // These two give null for an unknown id.
  base::MessageLoop* GetMessageLoopByConnectionId(uint64_t connection_id) const;
  std::shared_ptr<TeskQuicClient> GetClientByConnectionId(uint64_t connection_id) const;

  // Requests, which run later on the client's loop. An unknown id is ignored.

  // Ends in OnConnectionClosedNotify with `cause`, and the removal of the client.
  void SendDeleteClientRequest(uint64_t connection_id, QC_ERROR_TYPE cause);
  // 0, or kQcNoSuchConnection.
  int SendRefreshJWTReq(uint64_t connection_id, uint32_t host_id, const std::string& token);
  void SendL1ConnectionClose(uint64_t connection_id);
  void HandleScreenStateChanged(uint64_t connection_id, kry::RadioManager::ScreenState state);
  // Without `force`, only a bypass that is in use restarts.
  void RestartLayerOneByPassMode(uint64_t connection_id, bool force);

  // Resets. They return once the client's loop has applied them, so call them from a thread that is
  // no protocol thread, with no lock held. The client keeps its loop. Only the socket of a device
  // can be replaced: elsewhere there is no new descriptor, and the old one goes on working.

  // A new socket and a new, unconnected QUIC connection. True whenever the id is known.
  bool resetClient(uint64_t connection_id, const net::IPEndPoint& self_address,
                   const net::IPEndPoint& peer_address);
  // The same; true when there is a new descriptor.
  bool resetClient(TeskQuicClient* client, const net::IPEndPoint& self_address,
                   const net::IPEndPoint& peer_address);
  // A new, unconnected QUIC connection on the same socket. True whenever the id is known.
  bool ResetProtocol(uint64_t connection_id, int, const net::IPEndPoint&,
                     const net::IPEndPoint& peer_address);
  // A new socket under the running connection. True when there is a new descriptor.
  bool ResetClientUdp(uint64_t connection_id, int, const net::IPEndPoint& self_address,
                      const net::IPEndPoint& peer_address);

  // Fatal off the layer engine's thread, once it has one.
  void CheckRunOnKryThread() const;

  // For a client, on its loop.

  void onEvtConnected(uint64_t connection_id, uint32_t host_id, int fd, int connection_type,
                      bool success, uint32_t cause);
  // Closes the descriptor. A QUIC error leaves the client for a reset; any other reason removes it.
  void onEvtClosed(uint64_t connection_id, uint32_t reason, int fd, uint32_t host_id);
  // Never from inside one of the client's own calls.
  void RemoveClient(uint64_t connection_id);

 private:
  bool ResetOnNewSocket(CLIENT_RESET_TYPE type, TeskQuicClient* client,
                        const net::IPEndPoint& self_address, const net::IPEndPoint& peer_address);
  bool HandleResetUdp(TeskQuicClient* client, const net::IPEndPoint& self_address, uint16_t& port,
                      int& fd);
  void HandleResetUdpOnProtocolThread(TeskQuicClient* client, const net::IPEndPoint& self_address,
                                      uint16_t& port, int& fd);
  bool CanReplaceSocket(const TeskQuicClient& client) const;

  QuicEngine* const quic_engine_;
  mutable std::mutex mutex_;
  std::unordered_map<uint64_t, std::shared_ptr<TeskQuicClient>> client_map_;
};
