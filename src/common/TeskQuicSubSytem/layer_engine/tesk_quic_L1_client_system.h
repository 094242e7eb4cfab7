#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/SharedOutInterface/protocol_engine_event.h"
#include "common/SharedOutInterface/qc_error_type.h"
#include "common/SharedOutInterface/screen_state.h"
#include "common/SharedOutInterface/socket_event.h"
#include "common/SharedOutInterface/tesk_base_network_layer.h"
#include "common/TeskQuicSubSytem/layer_engine/connection_callback.h"
#include "common/TeskQuicSubSytem/layer_engine/engine_state.h"
#include "common/TeskQuicSubSytem/layer_engine/record_table.h"
#include "net/base/ip_endpoint.h"

namespace kry {
class DatabaseServiceIf;
}

class QuicEngine;
class TeskConnectionOption;
class lumoSocketNode;
enum CLIENT_RESET_TYPE : int;

struct CLIENT_L1_CONNECTION_PARAM {
  uint32_t host_id = 0;
  // These two are only logged.
  std::string GwIp = {};
  uint16_t GwPort = 0;
  ConnectionCallback callback = nullptr;
  void* context = nullptr;
  int connection_type = 0;  // 0 is a new connection.
  bool is_slave = false;    // Set on every link of a host that has slave links.
  int mtu = 0;
};

// One host's connection to its gateway.
struct LAYERONE_CLIENT_INFO {
  enum State : int { kCreated = 1, kConnecting = 2, kConnected = 3 };

  State state = kCreated;
  uint64_t connection_id = 0;
  CLIENT_L1_CONNECTION_PARAM param = {};
  // Shared with the last connect request, whose thread alone uses it.
  std::shared_ptr<TeskConnectionOption> option = {};
  uint64_t node_id = 0;
  uint32_t ue_id = 0;
  base::MessageLoop* runtime = nullptr;  // Null once the client endpoint has lost the connection.
  net::IPEndPoint self_addr = {};
  net::IPEndPoint gw_addr = {};
  std::optional<std::vector<net::IPEndPoint>> gw_pool = {};
  uint64_t gw_index = 0;
  int connect_count = 0;  // Time-outs and closures in a row.
  int mtu_now_used = 0;
};

// Keeps the layer-1 connections of a device or app server up. The endpoint engine owns it, and it
// outlives every task that it posts. Operations run on the engine thread unless they say otherwise;
// that thread must be no protocol thread, because resets wait for those.
class TeskClientLayerOneEngine final : public TeskBaseNetworkLayer {
 public:
  explicit TeskClientLayerOneEngine(TeskQuicSocketSystem* socket_system)
      : socket_system_(socket_system) {}

  // Set-up, before the first connection. The store is required, and not owned.
  void Initialize();
  void SetDatabaseService(kry::DatabaseServiceIf* store);
  void SetProtocalVesionString(std::string_view text) { protocol_version_.Set(text); }

  // For any thread.

  QuicEngine* L1QuicEngine() const;
  TESK_SOCKET_WORK_MODE WorkMode() const;
  const char* WorkModeName() const;
  // Null until the first connect, protocol reset or removal.
  base::MessageLoop* GetStartEngineThread() const { return start_engine_thread_; }
  void DoKryRunTimeCheck() const;
  static void DoProtocolRunTimeCheck(int fd);

  // An unknown id is fatal for these two. The record is a copy.
  uint64_t GetConnectionIdByUeId(uint32_t ue_id) const;
  LAYERONE_CLIENT_INFO GetClientLayerOneInforByUeId(uint32_t ue_id) const;

  // Connecting.

  // Returns `ue_id`, or 0 when there is no socket or the connection id is still held. The hello's
  // time-out runs from here, so connect in the same task.
  int createClientLayerOneEndPoint(uint32_t ue_id, uint64_t connection_id, uint32_t host_id,
                                   const net::IPEndPoint& self, const net::IPEndPoint& gateway,
                                   UniqueFdDirection direction, int slave_index);
  // The first pool of a host stays. Its entries are tried from the second on.
  void AddRemoteGwPool(uint32_t ue_id, std::vector<net::IPEndPoint> pool);
  // 0, or kQcNoSuchConnection.
  int DoLayerOneQuicConnection(uint32_t ue_id, const CLIENT_L1_CONNECTION_PARAM& param);

  // Resets and removal: tesk_quic_L1_client_system_reset.cc.

  // Resets the connection and connects again. Always 0.
  int DoLayerOneQuicProtocolReset(uint32_t ue_id, const CLIENT_L1_CONNECTION_PARAM& param,
                                  const net::IPEndPoint& self, const net::IPEndPoint& gateway,
                                  bool renew_udp);
  // Moves a device's connection to a new local address. 0, or kQcNoSuchConnection.
  unsigned DoLayerOneQuicUdpReset(uint32_t ue_id, bool reset_protocol,
                                  const net::IPEndPoint& new_address);
  void ResetConfiguredMtu(uint32_t ue_id, int mtu);
  // Any thread.
  void RemoveClientByHostID(uint32_t ue_id, QC_ERROR_TYPE cause);
  void OnIndHostProhibitedHandle(uint32_t ue_id);

  // Services: tesk_quic_L1_client_system_services.cc.

  // Any thread. The handler is not owned, and is called on the connection's thread.
  void RegisterCtrlIndicationHandle(uint32_t ue_id, TESK_LAYER layer,
                                    TESK_CONTROL_INDICATION_TYPE type,
                                    CtrlIndicationHandle* handler);
  // Any thread. At most kMaxCtrlIndicationData bytes.
  void SendCtrlInidicationFromClient(uint32_t ue_id, TESK_LAYER layer,
                                     TESK_CONTROL_INDICATION_TYPE type, uint64_t target,
                                     const uint8_t* data, int length) override;
  void HandleScreenStateChanged(uint32_t ue_id, kry::RadioManager::ScreenState state);
  // Masks the host id with the hexadecimal number in `key`.
  static void secretL1ConnectionHostID(uint32_t host_id, uint32_t& result, const std::string& key);

  // TeskBaseNetworkLayer:
  void OnSaveDBError(uint32_t ue_id) override;
  void OnConnectionTimeoutNotify(uint64_t connection_id, uint32_t ue_id) override;
  void OnConnectionResultNotify(uint64_t connection_id, uint32_t ue_id, int connection_type, int fd,
                                bool success, int error_code) override;
  void OnConnectionClosedNotify(uint64_t connection_id, uint32_t ue_id, int reason) override;
  uint32_t GetUeIdByConnectionID(TESK_LAYER layer, uint64_t connection_id) override;
  base::MessageLoop* GetKryEngineRunTime() override { return start_engine_thread_; }
  TeskQuicSocketSystem* GetTeskQuicSocketSystem() override { return socket_system_; }

 private:
  void RaiseToLayerTwo(PROTOCOL_ENGINE_EVENT_TYPE event, uint32_t ue_id);
  lumoSocketNode* FindNode(uint64_t node_id) const;

  void SendProtocolReqClientConnect(const LAYERONE_CLIENT_INFO& client);
  static void convertL1ConnectionParamToOption(uint32_t ue_id,
                                               const CLIENT_L1_CONNECTION_PARAM& param,
                                               TeskConnectionOption& option);
  void DispatchProtocolEvent(uint32_t ue_id, int fd, bool success, int error_code);
  void HandleConnectionResultNotify(uint32_t ue_id, bool success, int error_code);
  void SendConnectionResultToKry(uint32_t ue_id, bool success, int error_code);

  void HandleConnectionTimeoutNotify(uint32_t ue_id);
  void HandleConnectionClosedNotify(uint32_t ue_id, int reason);
  void BroadCastMasterConnectionTimeoutNotify(uint32_t ue_id, const net::IPEndPoint& gateway);
  void Reconnect(const LAYERONE_CLIENT_INFO& client);
  // Whether the client endpoint has applied the reset.
  bool resetClientLayerOneEndPoint(CLIENT_RESET_TYPE kind, uint32_t ue_id,
                                   const net::IPEndPoint& self, const net::IPEndPoint& gateway);
  void closeLayerOneEndPoint(uint32_t ue_id, QC_ERROR_TYPE cause);

  void SendCtrlInidicationOnProtocolThread(uint32_t host_id, uint64_t node_id,
                                           TESK_CONTROL_INDICATION_TYPE type, uint64_t target,
                                           const std::vector<uint8_t>& data);

  TeskQuicSocketSystem* const socket_system_;
  ProtocolVersionText protocol_version_;
  RecordTable<uint32_t, LAYERONE_CLIENT_INFO> client_infos_;
  EngineThread start_engine_thread_;
};
