#include "common/TeskQuicSubSytem/layer_engine/tesk_quic_L2_client_system.h"

#include <array>

#include "base/byte_io.h"
#include "common/TeskQuicSubSytem/hello/tesk_connection_option.h"
#include "common/TeskQuicSubSytem/layer_engine/engine_internal.h"
#include "common/TeskQuicSubSytem/lumosocket/lumo_socket_base.h"
#include "common/TeskQuicSubSytem/lumosocket/lumo_socket_node.h"
#include "common/TeskQuicSubSytem/lumosocket/port/lumo_socket_low_port.h"
#include "common/appSocket/manager/lumo_socket_manager.h"
#include "common/util/parameters.h"

using base::Hex;

namespace {

// A device has no other.
constexpr int kMasterLink = 0;

}  // namespace

net::IPEndPoint LayerTwoAddressOf(uint32_t host_id) {
  std::array<uint8_t, net::kIPv4AddressSize> bytes;
  base::LittleEndianWriter(bytes).Write<uint32_t>(host_id);
  return {net::IPAddressNumber(bytes), 0};
}

void TeskClientLayerTwoEngine::Initialize() { L2QuicEngine()->SetTeskBaseNetworkLayer(this); }

void TeskClientLayerTwoEngine::SetDatabaseService(kry::DatabaseServiceIf* store) {
  L2QuicEngine()->set_db(store);
}

QuicEngine* TeskClientLayerTwoEngine::L2QuicEngine() const {
  return socket_system_->L2QuicEngine();
}

TESK_SOCKET_WORK_MODE TeskClientLayerTwoEngine::WorkMode() const {
  return socket_system_->WorkMode();
}

void TeskClientLayerTwoEngine::RaiseHostEvent(PROTOCOL_ENGINE_EVENT_TYPE event, uint32_t host_id) {
  socket_system_->CoordinateEngineEvent(TESK_LAYER_2, TESK_LAYER_2, event, &host_id);
}

void TeskClientLayerTwoEngine::RaiseConnectionEvent(PROTOCOL_ENGINE_EVENT_TYPE event,
                                                    uint64_t connection_id) {
  socket_system_->CoordinateEngineEvent(TESK_LAYER_2, TESK_LAYER_2, event, &connection_id);
}

void TeskClientLayerTwoEngine::OnSaveDBError(uint32_t host_id) {
  LOG(INFO) << "TeskClientLayerTwoEngine::OnSaveDBError ueId=(host_id: 0x)" << Hex{host_id};
  RaiseHostEvent(kEngineEventSaveDbError, host_id);
}

// Look-ups.

std::vector<LAYERTWO_CLIENT_INFO> TeskClientLayerTwoEngine::ConnectionsOf(uint32_t ue_id) const {
  return client_L2_map_.FindAll(
      [ue_id](const LAYERTWO_CLIENT_INFO& client) { return client.clientId == ue_id; });
}

uint32_t TeskClientLayerTwoEngine::GetUeIdByConnectionID(TESK_LAYER layer, uint64_t connection_id) {
  CHECK(layer == TESK_LAYER_2);
  if (const auto client = client_L2_map_.Find(connection_id)) return client->clientId;
  LOG(INFO) << "TeskClientLayerTwoEngine::GetUeIdByConnectionID error ,not found ue "
               ",connection_id = 0x"
            << Hex{connection_id};
  return 0;
}

LAYERTWO_CLIENT_INFO TeskClientLayerTwoEngine::GetClientLayerTwoInforByConnectionID(
    uint64_t connection_id) const {
  if (const auto client = client_L2_map_.Find(connection_id)) return *client;
  LOG(INFO) << "can't find QuicClient connection_id: 0x" << Hex{connection_id};
  CHECK(0 && "TeskClientLayerTwoEngine::GetClientLayerTwoInforByConnectionID id error ");
  return {};
}

std::optional<LAYERTWO_CLIENT_INFO> TeskClientLayerTwoEngine::GetClientL2InforByTargetId(
    uint32_t target_id) const {
  const auto clients = client_L2_map_.FindAll(
      [target_id](const LAYERTWO_CLIENT_INFO& client) { return client.target_id == target_id; });
  if (!clients.empty()) return clients.front();
  LOG(INFO) << "TeskClientLayerTwoEngine::GetClientL2InforByTargetId id error " << target_id;
  return std::nullopt;
}

void TeskClientLayerTwoEngine::GetConnectionMapByUeId(
    uint32_t ue_id, std::unordered_map<uint64_t, uint32_t>& connections) const {
  for (const LAYERTWO_CLIENT_INFO& client : ConnectionsOf(ue_id)) {
    connections[client.connection_id] = static_cast<uint32_t>(client.connection_id);
  }
}

uint32_t TeskClientLayerTwoEngine::GetTargetIdByConnectionID(uint64_t connection_id) const {
  if (const auto client = client_L2_map_.Find(connection_id)) return client->target_id;
  LOG(INFO) << "TeskClientLayerTwoEngine::GetTargetIdByConnectionID error ,not found target "
               ",connectionid="
            << connection_id;
  return 0;
}

// Connecting.

uint64_t TeskClientLayerTwoEngine::createLayerTwoEndPoint(uint32_t ue_id, uint64_t connection_id,
                                                          uint32_t self_id, uint32_t target_id) {
  L2_INTERFACE_LOG() << "connection_id: 0x" << Hex{connection_id} << " , ue host_id: 0x"
                     << Hex{ue_id} << " [0x" << Hex{self_id} << "->0x" << Hex{target_id} << "]";
  start_engine_thread_.AdoptCurrentIfUnset();
  QuicEngine* const engine = L2QuicEngine();
  if (engine->GetEndPointAddrById(connection_id, nullptr, nullptr)) return 0;

  LAYERTWO_CLIENT_INFO client{.self_addr = LayerTwoAddressOf(self_id),
                              .peer_addr = LayerTwoAddressOf(target_id),
                              .clientId = ue_id,
                              .target_id = target_id,
                              .epoch = ++last_epoch_};
  client.connection_id = engine->createClientEndPoint(connection_id, client.self_addr,
                                                      client.peer_addr, kDirectionDUL, 0);
  if (client.connection_id == 0) return 0;
  client.runtime = engine->client_ep()->GetMessageLoopByConnectionId(client.connection_id);
  if (!client.runtime) return 0;

  if (WorkMode() == UE_CLIENT_MODE) CreateNode(client);
  client_L2_map_.Put(connection_id, client);
  return client.connection_id;
}

void TeskClientLayerTwoEngine::CreateNode(const LAYERTWO_CLIENT_INFO& client) {
  net::IPEndPoint local_address;
  L2QuicEngine()->GetEndPointAddrById(client.connection_id, &local_address, nullptr);
  VLOG(1) << "TeskQuicSocketSystem::createLayerTwoEndPoint set ue app socket host ip "
          << local_address.ToString();
  lumoSocketBase* const registry = socket_system_->L2LumoSocketBase();
  const uint64_t node_id =
      registry->createUeClientLumoNode(client.connection_id, local_address, client.peer_addr);
  if (lumoSocketNode* const node = node_id ? registry->getLumoSocketNodebyId(node_id) : nullptr) {
    node->SetProtocolRunTime(client.runtime);
  }
  // Last, because from here on sockets find the node.
  socket_system_->AppSocketManager()->AddHostIp(client.target_id, local_address);
}

int TeskClientLayerTwoEngine::StartUeClientL2Connect(uint64_t connection_id,
                                                     const CLIENT_L2_CONNECTION_PARAM& param,
                                                     const std::string& token,
                                                     uint32_t expire_seconds) {
  LOG_CATEGORY(log_item_,
               "StartUeClientL2Connect, connectionID=0x%lx, hostID=0x%x, remote target host_id "
               "=0x%x",
               connection_id, param.host_id, param.target_host_id);
  const auto client = client_L2_map_.Update(connection_id, [&](LAYERTWO_CLIENT_INFO& record) {
    record.param = param;
    record.jwt = token;
  });
  if (!client) {
    LOG(INFO) << "TeskQuicSocketSystem::clientConnectRemote id error " << connection_id;
    return kQcNoSuchConnection;
  }
  if (param_L2_enabled) {
    client->runtime->PostTask(FROM_HERE, [=, this] { connectL2SocketLayer(connection_id); });
    StartRefreshTokenTimer(connection_id, expire_seconds);
  }
  return kQcNoError;
}

void TeskClientLayerTwoEngine::connectL2SocketLayer(uint64_t connection_id) {
  const auto client = client_L2_map_.Update(connection_id, [](LAYERTWO_CLIENT_INFO& record) {
    if (record.L2conStatus == QUIC_L2_STATUS_CONNECTED) return;
    record.L2conStatus = QUIC_L2_STATUS_CONNECTING;
    record.option = std::make_shared<TeskConnectionOption>();
  });
  if (!client) {
    LOG(INFO) << "TeskClientLayerTwoEngine::clientConnectRemote id error " << connection_id;
    return;
  }
  if (client->L2conStatus == QUIC_L2_STATUS_CONNECTED) {
    LOG(INFO) << "TeskClientLayerTwoEngine::connectL2SocketLayer ,connectionID " << connection_id
              << " warning ,it has been connectioned";
    return;
  }
  convertL2ConnectionParamToOption(client->clientId, client->param, *client->option);
  // A server refuses even an empty token.
  if (!client->jwt.empty()) client->option->Set(TESK_TAG_CHLO_JWT, client->jwt.c_str());
  LOG(INFO) << "TeskClientLayerTwoEngine::connectL2SocketLayer, connectionID: 0x"
            << Hex{connection_id};
  L2QuicEngine()->clientConnectRemote(
      connection_id, {.version = protocol_version_.Get(), .pConnectionOption = client->option});
}

void TeskClientLayerTwoEngine::convertL2ConnectionParamToOption(
    uint32_t ue_id, const CLIENT_L2_CONNECTION_PARAM& param, TeskConnectionOption& option) {
  option.Set(TESK_TAG_SELF_HOST_ID, ue_id);
  option.Set(TESK_TAG_HOST_ID, param.host_id);
  option.Set(TESK_CONNECTION_RESUME_REQ, uint32_t{1});
}

// The handshake's result.

void TeskClientLayerTwoEngine::OnConnectionResultNotify(uint64_t connection_id, uint32_t host_id,
                                                        int /*connection_type*/, int fd,
                                                        bool success, int error_code) {
  L2_INTERFACE_LOG() << " 0x" << Hex{host_id} << " udp_fd:" << fd
                     << (success ? " succeed " : " failed ") << "error code:" << error_code;
  std::optional<ResultRecipient> recipient;
  if (const auto client = client_L2_map_.Find(connection_id)) {
    recipient = {client->clientId, client->param, client->epoch};
  }
  DispatchProtocolEvent(connection_id, success, error_code);
  CHECK(start_engine_thread_);
  start_engine_thread_->PostTask(FROM_HERE, [=, this] {
    HandleConnectionResultNotify(connection_id, success, error_code, recipient);
  });
}

void TeskClientLayerTwoEngine::DispatchProtocolEvent(uint64_t connection_id, bool success,
                                                     int error_code) {
  LOG_CATEGORY(log_item_,
               "accessLog DispatchProtocolEvent L2, connectionId=0x%lx, success=%d, errCode=%d",
               connection_id, success, error_code);
  if (success) return RaiseConnectionEvent(kEngineEventConnectionUp, connection_id);
  LOG_CATEGORY(log_item_,
               "accessLog DispatchProtocolEvent, L2 connection setup failed, connectionId=0x%lx, "
               "errCode=%d",
               connection_id, error_code);
  if (error_code == kQcTokenRefused) RaiseConnectionEvent(kEngineEventTokenRefused, connection_id);
}

void TeskClientLayerTwoEngine::HandleConnectionResultNotify(
    uint64_t connection_id, bool success, int error_code,
    const std::optional<ResultRecipient>& recipient) {
  LOG_CATEGORY(log_item_,
               "HandleConnectionResultNotify L2, connectionId=0x%lx, success=%d, errCode=%d",
               connection_id, success, error_code);
  if (!recipient) return;
  if (success && !MarkConnected(connection_id, recipient->epoch)) return;
  if (!recipient->param.callback) return;
  LOG_CATEGORY(log_item_,
               "TeskClientLayerTwoEngine::HandleConnectionResultNotify L2, ok,call user notify "
               "function");
  start_engine_thread_->PostTask(FROM_HERE, [to = *recipient, success, error_code] {
    to.param.callback(to.ue_id, kLayerTwoConnectionResult, success, error_code, to.param.context);
  });
}

// A success that a reset has overtaken must not mark the new QUIC state as connected, or that
// would never send its hello.
bool TeskClientLayerTwoEngine::MarkConnected(uint64_t connection_id, uint64_t epoch) {
  CHECK(WorkMode() == UE_CLIENT_MODE);
  const auto client = client_L2_map_.Update(connection_id, [epoch](LAYERTWO_CLIENT_INFO& record) {
    if (record.epoch != epoch) return;
    record.L2conStatus = QUIC_L2_STATUS_CONNECTED;
    record.connect_count = 0;
  });
  if (!client || client->epoch != epoch) return false;
  if (!client->refresh_timer) TokenRefreshTimerExpired(connection_id);
  return true;
}

// Layer 1 and the bypass.

void TeskClientLayerTwoEngine::OnLayerOneUp(uint32_t host_id) {
  L2_INTERFACE_LOG() << "host_id: 0x" << Hex{host_id};
  socket_system_->LumoSocketPort()->OnEventUp(kMasterLink);
}

void TeskClientLayerTwoEngine::OnLayerOneDown(uint32_t host_id) {
  CHECK(WorkMode() == UE_CLIENT_MODE);
  LOG_CATEGORY(log_item_, "TeskQuicSocketSystem::OnLayerOneDown, clientId=%d ,slaveIndex=%d",
               static_cast<int>(host_id), kMasterLink);
  socket_system_->LumoSocketPort()->OnEventDown(kMasterLink);
}

void TeskClientLayerTwoEngine::ReStartL1ByPass(uint32_t ue_id, bool force) {
  for (const LAYERTWO_CLIENT_INFO& client : ConnectionsOf(ue_id)) {
    L2QuicEngine()->client_ep()->RestartLayerOneByPassMode(client.connection_id, force);
  }
}
