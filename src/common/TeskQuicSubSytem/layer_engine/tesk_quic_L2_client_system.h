#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/SharedOutInterface/protocol_engine_event.h"
#include "common/SharedOutInterface/qc_error_type.h"
#include "common/SharedOutInterface/tesk_base_network_layer.h"
#include "common/TeskQuicSubSytem/layer_engine/connection_callback.h"
#include "common/TeskQuicSubSytem/layer_engine/engine_state.h"
#include "common/TeskQuicSubSytem/layer_engine/record_table.h"
#include "common/util/log_item.h"
#include "net/base/ip_endpoint.h"

namespace kry {
class DatabaseServiceIf;
}

class QuicEngine;
class RefreshTimer;
class TeskConnectionOption;

// A host's address on layer 2: its id, least significant byte first, with port 0.
net::IPEndPoint LayerTwoAddressOf(uint32_t host_id);

enum QUIC_L2_STATUS : int32_t {
  QUIC_L2_STATUS_CREATED = 1,  // Also after a reset.
  QUIC_L2_STATUS_CONNECTING = 2,
  QUIC_L2_STATUS_CONNECTED = 3,
};

struct CLIENT_L2_CONNECTION_PARAM {
  uint32_t host_id = 0;
  uint32_t target_host_id = 0;  // Only logged.
  ConnectionCallback callback = nullptr;
  void* context = nullptr;
};

// One end-to-end connection of the device.
struct LAYERTWO_CLIENT_INFO {
  QUIC_L2_STATUS L2conStatus = QUIC_L2_STATUS_CREATED;
  uint64_t connection_id = 0;
  net::IPEndPoint self_addr = {};
  net::IPEndPoint peer_addr = {};
  CLIENT_L2_CONNECTION_PARAM param = {};
  std::string jwt = {};  // A secret: never log it.
  // Shared with the last connect request, whose thread alone uses it.
  std::shared_ptr<TeskConnectionOption> option = {};
  uint32_t clientId = 0;
  uint32_t target_id = 0;
  base::MessageLoop* runtime = nullptr;
  int32_t connect_count = 0;  // Time-outs in a row.
  // Stays after it has run.
  std::shared_ptr<RefreshTimer> refresh_timer = {};
  // Changes with each new QUIC state, and so tells the results of an abandoned one.
  uint64_t epoch = 0;
};

// Keeps a device's layer-2 connections up and their tokens fresh. The endpoint engine owns it, and
// it outlives every task that it posts. Operations run on the engine thread unless they say
// otherwise; that thread must be no protocol thread, because resets wait for those.
class TeskClientLayerTwoEngine final : public TeskBaseNetworkLayer {
 public:
  explicit TeskClientLayerTwoEngine(TeskQuicSocketSystem* socket_system)
      : socket_system_(socket_system) {}

  // Set-up, before the first connection. The store is required, and not owned.
  void Initialize();
  void SetDatabaseService(kry::DatabaseServiceIf* store);
  void SetProtocalVesionString(std::string_view text) { protocol_version_.Set(text); }

  // For any thread. Records are returned as copies.

  QuicEngine* L2QuicEngine() const;
  TESK_SOCKET_WORK_MODE WorkMode() const;
  void OnLayerOneUp(uint32_t host_id);
  void OnLayerOneDown(uint32_t host_id);

  // An unknown id is fatal.
  LAYERTWO_CLIENT_INFO GetClientLayerTwoInforByConnectionID(uint64_t connection_id) const;
  std::optional<LAYERTWO_CLIENT_INFO> GetClientL2InforByTargetId(uint32_t target_id) const;
  // Adds each connection id of the host with its lower half.
  void GetConnectionMapByUeId(uint32_t ue_id,
                              std::unordered_map<uint64_t, uint32_t>& connections) const;
  // 0 for an unknown id.
  uint32_t GetTargetIdByConnectionID(uint64_t connection_id) const;

  // Connecting.

  // Returns the id, or 0 when it cannot be created. A removed connection holds its id a little
  // longer than the event that reports the removal.
  uint64_t createLayerTwoEndPoint(uint32_t ue_id, uint64_t connection_id, uint32_t self_id,
                                  uint32_t target_id);
  // 0, or kQcNoSuchConnection. An empty token is not sent; a lifetime of 0 starts no timer.
  int StartUeClientL2Connect(uint64_t connection_id, const CLIENT_L2_CONNECTION_PARAM& param,
                             const std::string& token, uint32_t expire_seconds);
  void ReStartL1ByPass(uint32_t ue_id, bool force);

  // Removal: tesk_quic_L2_client_system_reset.cc.

  void RemoveClientByHostID(uint32_t ue_id, QC_ERROR_TYPE cause);
  void RemoveClientByTargetID(uint32_t ue_id, uint32_t target_id);
  void OnIndHostProhibitedHandle(uint32_t ue_id);
  // The target no longer holds the connection: it takes the path of an idle time-out at once. Only
  // the connection that the device now holds to that target counts; false for any other. Any
  // thread.
  bool OnTargetLostConnection(uint32_t target_id, uint64_t connection_id);

  // TeskBaseNetworkLayer:
  void OnSaveDBError(uint32_t host_id) override;
  void OnConnectionTimeoutNotify(uint64_t connection_id, uint32_t host_id) override;
  void OnConnectionResultNotify(uint64_t connection_id, uint32_t host_id, int connection_type,
                                int fd, bool success, int error_code) override;
  void OnConnectionClosedNotify(uint64_t connection_id, uint32_t ue_id, int reason) override;
  uint32_t GetUeIdByConnectionID(TESK_LAYER layer, uint64_t connection_id) override;
  // Null, because protocol threads call the client endpoint too.
  base::MessageLoop* GetKryEngineRunTime() override { return nullptr; }
  TeskQuicSocketSystem* GetTeskQuicSocketSystem() override { return socket_system_; }
  void HandleRefreshJWTResp(uint64_t connection_id, base::ByteSpan response) override;

 private:
  // What the record said when a handshake ended. A rejection removes the record itself at once.
  struct ResultRecipient {
    uint32_t ue_id;
    CLIENT_L2_CONNECTION_PARAM param;
    uint64_t epoch;
  };

  // The receiver's idea of the data depends on the event: a host id or a connection id.
  void RaiseHostEvent(PROTOCOL_ENGINE_EVENT_TYPE event, uint32_t host_id);
  void RaiseConnectionEvent(PROTOCOL_ENGINE_EVENT_TYPE event, uint64_t connection_id);
  std::vector<LAYERTWO_CLIENT_INFO> ConnectionsOf(uint32_t ue_id) const;

  void CreateNode(const LAYERTWO_CLIENT_INFO& client);
  void connectL2SocketLayer(uint64_t connection_id);
  static void convertL2ConnectionParamToOption(uint32_t ue_id,
                                               const CLIENT_L2_CONNECTION_PARAM& param,
                                               TeskConnectionOption& option);
  void DispatchProtocolEvent(uint64_t connection_id, bool success, int error_code);
  void HandleConnectionResultNotify(uint64_t connection_id, bool success, int error_code,
                                    const std::optional<ResultRecipient>& recipient);
  // False when the record has gone or has been reset since.
  bool MarkConnected(uint64_t connection_id, uint64_t epoch);

  // Tokens: tesk_quic_L2_client_system_token.cc.
  void StartRefreshTokenTimer(uint64_t connection_id, uint32_t expire_seconds);
  void TokenRefreshTimerExpired(uint64_t connection_id) { SendRefreshJWTReq(connection_id); }
  void SendRefreshJWTReq(uint64_t connection_id);

  void HandleConnectionTimeoutNotify(uint64_t connection_id);
  int DoLayerTwoQuicProtocolReset(uint64_t connection_id, const CLIENT_L2_CONNECTION_PARAM& param,
                                  const std::string& token, const net::IPEndPoint& self,
                                  const net::IPEndPoint& peer);
  // Whether the client endpoint has applied the reset.
  bool ResetClientLayerTwoEndPoint(uint64_t connection_id, const net::IPEndPoint& self,
                                   const net::IPEndPoint& peer);
  void closeLayerTwoEndPoint(uint32_t ue_id, uint32_t target_id, QC_ERROR_TYPE cause);
  // False when there was no record.
  bool RemoveRecord(uint64_t connection_id, uint32_t cause);

  ProtocolVersionText protocol_version_;
  RecordTable<uint64_t, LAYERTWO_CLIENT_INFO> client_L2_map_;
  TeskQuicSocketSystem* const socket_system_;
  LogItem log_item_{LogItem::kInfo, "system", "clientLayerTwoEngine", LogItem::kOn};
  EngineThread start_engine_thread_;
  uint64_t last_epoch_ = 0;
};
