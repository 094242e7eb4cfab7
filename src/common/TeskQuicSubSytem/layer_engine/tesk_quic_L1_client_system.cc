#include "common/TeskQuicSubSytem/layer_engine/tesk_quic_L1_client_system.h"

#include <utility>

#include "common/TeskEpollSubSystem/qc_epoll.h"
#include "common/TeskQuicSubSytem/hello/tesk_connection_option.h"
#include "common/TeskQuicSubSytem/layer_engine/engine_internal.h"
#include "common/TeskQuicSubSytem/lumosocket/lumo_socket_base.h"
#include "common/TeskQuicSubSytem/lumosocket/lumo_socket_node.h"
#include "common/TeskQuicSubSytem/lumosocket/port/lumo_socket_low_port.h"

using base::Hex;

void TeskClientLayerOneEngine::Initialize() { L1QuicEngine()->SetTeskBaseNetworkLayer(this); }

void TeskClientLayerOneEngine::SetDatabaseService(kry::DatabaseServiceIf* store) {
  L1QuicEngine()->set_db(store);
}

QuicEngine* TeskClientLayerOneEngine::L1QuicEngine() const {
  return socket_system_->L1QuicEngine();
}

TESK_SOCKET_WORK_MODE TeskClientLayerOneEngine::WorkMode() const {
  return socket_system_->WorkMode();
}

const char* TeskClientLayerOneEngine::WorkModeName() const {
  return socket_system_->WorkModeName();
}

void TeskClientLayerOneEngine::DoKryRunTimeCheck() const {
  if (start_engine_thread_) CHECK(base::MessageLoop::current() == start_engine_thread_);
}

void TeskClientLayerOneEngine::DoProtocolRunTimeCheck(int fd) {
  CHECK(base::MessageLoop::current() == QuicThreadPoolGetMessageLoop(fd));
}

void TeskClientLayerOneEngine::RaiseToLayerTwo(PROTOCOL_ENGINE_EVENT_TYPE event, uint32_t ue_id) {
  socket_system_->CoordinateEngineEvent(TESK_LAYER_1, TESK_LAYER_2, event, &ue_id);
}

// Look-ups.

lumoSocketNode* TeskClientLayerOneEngine::FindNode(uint64_t node_id) const {
  return L1QuicEngine()->getLumoSocketBase()->getLumoSocketNodebyId(node_id);
}

uint64_t TeskClientLayerOneEngine::GetConnectionIdByUeId(uint32_t ue_id) const {
  if (const auto client = client_infos_.Find(ue_id)) return client->connection_id;
  CHECK(0 && "TeskClientLayerOneEngine::GetConnectionIdByUeId error ,not found ue index");
  return 0;
}

uint32_t TeskClientLayerOneEngine::GetUeIdByConnectionID(TESK_LAYER, uint64_t connection_id) {
  const auto clients = client_infos_.FindAll(
      [&](const LAYERONE_CLIENT_INFO& client) { return client.connection_id == connection_id; });
  if (!clients.empty()) return clients.front().ue_id;
  LOG(ERROR) << "Check failed: 0 && \"TeskClientLayerOneEngine::GetUeIdByConnectionID error ,not "
                "found ue index\". ";
  return 0;
}

LAYERONE_CLIENT_INFO TeskClientLayerOneEngine::GetClientLayerOneInforByUeId(uint32_t ue_id) const {
  const auto client = client_infos_.Find(ue_id);
  if (!client) L1_UNKNOWN_HOST_LOG(ue_id);
  CHECK(client);
  return *client;
}

// Connecting.

int TeskClientLayerOneEngine::createClientLayerOneEndPoint(
    uint32_t ue_id, uint64_t connection_id, uint32_t host_id, const net::IPEndPoint& self,
    const net::IPEndPoint& gateway, UniqueFdDirection direction, int slave_index) {
  L1_ACCESS_LOG("") << "createClientLayerOneEndPoint() connection_id = 0x" << Hex{connection_id}
                    << ", QuicClient host_id: 0x" << Hex{ue_id} << ", host_id: 0x" << Hex{host_id}
                    << ", [" << self.ToString() << "->" << gateway.ToString()
                    << "], fd direction:" << int{direction} << ", slave_index:" << slave_index;
  QuicEngine* const engine = L1QuicEngine();
  const bool held = engine->GetEndPointAddrById(connection_id, nullptr, nullptr);
  const uint64_t created_id =
      held ? 0 : engine->createClientEndPoint(connection_id, self, gateway, direction, slave_index);
  if (created_id == 0) {
    L1_ENGINE_LOG(ERROR) << "createClientEndPoint error: ";
    return 0;
  }

  const uint64_t node_id =
      socket_system_->L1LumoSocketBase()->reservedL2DataSocket(created_id, self, host_id);
  socket_system_->LumoSocketPort()->CreateUdpDevice(node_id);
  base::MessageLoop* const runtime = engine->client_ep()->GetMessageLoopByConnectionId(created_id);
  client_infos_.Put(ue_id, {.connection_id = created_id,
                            .node_id = node_id,
                            .ue_id = ue_id,
                            .runtime = runtime,
                            .self_addr = self,
                            .gw_addr = gateway});
  FindNode(node_id)->SetProtocolRunTime(runtime);

  LOG(INFO) << "createClientLayerOneEndPoint(), connection_id = 0x" << Hex{connection_id}
            << ", ue host_id: 0x" << Hex{ue_id} << ", host_id: 0x" << Hex{host_id}
            << ", L1 connection_id = 0x" << Hex{created_id} << ", node_id: 0x" << Hex{node_id};
  return static_cast<int>(ue_id);
}

void TeskClientLayerOneEngine::AddRemoteGwPool(uint32_t ue_id, std::vector<net::IPEndPoint> pool) {
  const auto keep_first_pool = [&](LAYERONE_CLIENT_INFO& client) {
    if (!client.gw_pool) client.gw_pool = pool;
  };
  if (!client_infos_.Update(ue_id, keep_first_pool)) {
    L1_UNKNOWN_HOST_LOG(ue_id);
    return;
  }
  LOG(INFO) << " TeskClientLayerOneEngine::AddRemoteGwPool() pool size=" << pool.size();
  for (size_t i = 0; i < pool.size(); ++i) {
    LOG(INFO) << "TeskClientLayerOneEngine::AddRemoteGwPool() gateway addr in pool:[" << i << "] "
              << pool[i].ToStringWithoutPort();
  }
}

int TeskClientLayerOneEngine::DoLayerOneQuicConnection(uint32_t ue_id,
                                                       const CLIENT_L1_CONNECTION_PARAM& param) {
  L1_ENGINE_VLOG() << " DoLayerOneQuicConnection() QuicClient host_id: 0x" << Hex{ue_id};
  start_engine_thread_.AdoptCurrentIfUnset();
  const auto client = client_infos_.Update(ue_id, [&](LAYERONE_CLIENT_INFO& record) {
    record.mtu_now_used = record.param.mtu;
    if (param.connection_type == 0) record.state = LAYERONE_CLIENT_INFO::kConnecting;
    record.param = param;
    record.option = std::make_shared<TeskConnectionOption>();
  });
  if (!client) {
    L1_UNKNOWN_HOST_LOG(ue_id);
    return kQcNoSuchConnection;
  }
  SendProtocolReqClientConnect(*client);
  return kQcNoError;
}

void TeskClientLayerOneEngine::SendProtocolReqClientConnect(const LAYERONE_CLIENT_INFO& client) {
  L1_ENGINE_VLOG() << " SendProtocolReqClientConnect() host_id: 0x" << Hex{client.ue_id}
                   << ", L1 connection_id = 0x" << Hex{client.connection_id}
                   << ", mtu: " << client.param.mtu;
  convertL1ConnectionParamToOption(client.ue_id, client.param, *client.option);
  L1QuicEngine()->clientConnectRemote(
      client.connection_id, {.version = protocol_version_.Get(),
                             .pConnectionOption = client.option,
                             .connection_type = static_cast<uint32_t>(client.param.connection_type),
                             .mtu = static_cast<uint32_t>(client.param.mtu)});
}

void TeskClientLayerOneEngine::convertL1ConnectionParamToOption(
    uint32_t ue_id, const CLIENT_L1_CONNECTION_PARAM& param, TeskConnectionOption& option) {
  option.Set(TESK_TAG_SELF_HOST_ID, ue_id);
  option.Set(TESK_TAG_HOST_ID, param.host_id);
  option.Set(TESK_CONNECTION_RESUME_REQ, static_cast<uint32_t>(param.connection_type));
  option.Set(TESK_TAG_SLAVE_HOST, uint32_t{param.is_slave});
}

// The handshake's result.

void TeskClientLayerOneEngine::OnConnectionResultNotify(uint64_t /*connection_id*/, uint32_t ue_id,
                                                        int connection_type, int fd, bool success,
                                                        int error_code) {
  L1_ACCESS_LOG("") << "[" << WorkModeName()
                    << "] OnConnectionResultNotify() QuicClient host_id: 0x" << Hex{ue_id}
                    << ", connection_type: " << connection_type
                    << (success ? " success" : " failed") << ", error code: " << error_code;
  CHECK(start_engine_thread_);
  DispatchProtocolEvent(ue_id, fd, success, error_code);
  start_engine_thread_->PostTask(
      FROM_HERE, [=, this] { HandleConnectionResultNotify(ue_id, success, error_code); });
}

void TeskClientLayerOneEngine::DispatchProtocolEvent(uint32_t ue_id, int fd, bool success,
                                                     int error_code) {
  L1_ENGINE_VLOG() << " DispatchProtocolEvent() QuicClient host_id: 0x" << Hex{ue_id}
                   << "fd: " << fd << (success ? " success" : " failed")
                   << ", error code: " << error_code;
  DoProtocolRunTimeCheck(fd);
  if (success) {
    RaiseToLayerTwo(kEngineEventConnectionUp, ue_id);
  } else if (error_code == kQcHostProhibited) {
    RaiseToLayerTwo(kEngineEventHostProhibited, ue_id);
  } else if (error_code == kQcInsufficientBalance) {
    RaiseToLayerTwo(kEngineEventInsufficientBalance, ue_id);
  }
}

void TeskClientLayerOneEngine::HandleConnectionResultNotify(uint32_t ue_id, bool success,
                                                            int error_code) {
  SendConnectionResultToKry(ue_id, success, error_code);
}

void TeskClientLayerOneEngine::SendConnectionResultToKry(uint32_t ue_id, bool success,
                                                         int error_code) {
  const auto client = client_infos_.Update(ue_id, [success](LAYERONE_CLIENT_INFO& record) {
    if (!success) return;
    record.state = LAYERONE_CLIENT_INFO::kConnected;
    record.connect_count = 0;
  });
  if (!client) {
    LOG(INFO) << "SendConnectionResultToKry error, not found host_id: 0x" << Hex{ue_id}
              << " errCode:" << error_code;
    return;
  }
  L1_ACCESS_LOG("") << "SendConnectionResultToKry() QuicClient host_id: 0x" << Hex{ue_id}
                    << " error code:" << error_code;
  if (const ConnectionCallback callback = client->param.callback) {
    callback(client->ue_id, kLayerOneConnectionResult, success, error_code, client->param.context);
  }
}
