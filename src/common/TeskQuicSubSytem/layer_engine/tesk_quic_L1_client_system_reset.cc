// Time-outs, closures, resets and removal of layer-1 connections.

#include "common/SharedOutInterface/host_id.h"
#include "common/TeskQuicSubSytem/layer_engine/engine_internal.h"
#include "common/TeskQuicSubSytem/layer_engine/tesk_quic_L1_client_system.h"
#include "common/util/parameters.h"
#include "net/quic/quic_error_codes.h"

using base::Hex;

namespace {

// Packets are never larger, so two MTUs above this make no difference.
constexpr int kLargestEffectiveMtu = 1452;

void ResetConnectCount(LAYERONE_CLIENT_INFO& client) { client.connect_count = 0; }

// Counts a failure. The count at which that reached the limit and started again, if it did.
std::optional<int> IncreaseConnectCount(LAYERONE_CLIENT_INFO& client) {
  const int count = ++client.connect_count;
  if (count < param_Max_L1_Reconnect_Count) return std::nullopt;
  ResetConnectCount(client);
  return count;
}

void ResetSelfIp(LAYERONE_CLIENT_INFO& client, const net::IPEndPoint& address) {
  client.self_addr = address;
}

const net::IPEndPoint* SelectRemoteGwIp(LAYERONE_CLIENT_INFO& client) {
  if (!client.gw_pool || client.gw_pool->empty()) return nullptr;
  const std::vector<net::IPEndPoint>& pool = *client.gw_pool;
  if (++client.gw_index >= pool.size()) client.gw_index = 0;
  LOG(INFO) << "TeskClientLayerOneEngine::SelectRemoteGwIp() pool size=" << pool.size()
            << " last index=" << client.gw_index << " index=" << client.gw_index
            << " gw addr=" << pool[client.gw_index].ToStringWithoutPort();
  return &pool[client.gw_index];
}

// Packets that are already cut for the old size would no longer fit.
bool MtuForcesProtocolReset(int configured, int in_use) {
  return EnabledMtuChangedFeature() && in_use != 0 && configured < in_use &&
         configured <= kLargestEffectiveMtu;
}

}  // namespace

// Notifications, on the connection's thread.

void TeskClientLayerOneEngine::OnConnectionTimeoutNotify(uint64_t /*connection_id*/,
                                                         uint32_t ue_id) {
  LOG(INFO) << __func__ << " ue_id =(host_id: 0x)" << Hex{ue_id};
  CHECK(start_engine_thread_);
  RaiseToLayerTwo(kEngineEventConnectionDown, ue_id);
  start_engine_thread_->PostTask(FROM_HERE, [=, this] { HandleConnectionTimeoutNotify(ue_id); });
}

void TeskClientLayerOneEngine::OnConnectionClosedNotify(uint64_t /*connection_id*/, uint32_t ue_id,
                                                        int reason) {
  LOG(INFO) << "TeskClientLayerOneEngine::OnConnectionClosedNotify() ue_id =(host_id: 0x)"
            << Hex{ue_id} << " reason=" << reason;
  if (reason == int{net::QUIC_CRYPTO_HANDSHAKE_STATELESS_REJECT}) {
    return RaiseToLayerTwo(kEngineEventHostProhibited, ue_id);
  }

  RaiseToLayerTwo(kEngineEventConnectionDown, ue_id);
  RaiseHostRemovedEvent(*socket_system_, TESK_LAYER_1, reason, ue_id);
  if (reason == net::QUIC_NO_ERROR || reason > int{net::QUIC_LAST_ERROR}) return;
  CHECK(start_engine_thread_);
  start_engine_thread_->PostTask(FROM_HERE,
                                 [=, this] { HandleConnectionClosedNotify(ue_id, reason); });
}

// Reconnecting.

void TeskClientLayerOneEngine::HandleConnectionTimeoutNotify(uint32_t ue_id) {
  LOG(INFO) << "TeskClientLayerOneEngine::HandleConnectionTimeoutNotify() ue_id=(host_id: 0x)"
            << Hex{ue_id};
  bool at_limit = false;
  bool need_reset_gw = WorkMode() == UE_CLIENT_MODE;
  const auto client = client_infos_.Update(ue_id, [&](LAYERONE_CLIENT_INFO& record) {
    at_limit = IncreaseConnectCount(record).has_value();
    need_reset_gw |= at_limit;
    if (!need_reset_gw) return;
    if (const net::IPEndPoint* gateway = SelectRemoteGwIp(record)) record.gw_addr = *gateway;
  });
  if (!client) {
    VLOG(1) << "can't find QuicClient host_id: 0x" << Hex{ue_id};
    return;
  }
  if (at_limit) RaiseToLayerTwo(kEngineEventTooManyTimeouts, ue_id);
  LOG(INFO) << "TeskClientLayerOneEngine::HandleConnectionTimeoutNotify() reconnect ue_id "
               "=(host_id: 0x)"
            << Hex{ue_id} << " count =" << client->connect_count
            << " need_reset_gw =" << need_reset_gw;
  Reconnect(*client);
  if (WorkMode() == APP_CLIENT_MODE && need_reset_gw) {
    BroadCastMasterConnectionTimeoutNotify(ue_id, client->gw_addr);
  }
}

void TeskClientLayerOneEngine::HandleConnectionClosedNotify(uint32_t ue_id, int reason) {
  LOG(INFO) << "TeskClientLayerOneEngine::HandleConnectionClosedNotify() ue_id=(host_id: 0x)"
            << Hex{ue_id} << " reason=" << reason;
  std::optional<int> count_at_limit;
  const auto client = client_infos_.Update(
      ue_id, [&](LAYERONE_CLIENT_INFO& record) { count_at_limit = IncreaseConnectCount(record); });
  if (!client) {
    VLOG(1) << "can't find QuicClient host_id: 0x" << Hex{ue_id};
    return;
  }
  if (count_at_limit) {
    LOG(INFO) << "TeskClientLayerOneEngine::HandleConnectionClosedNotify() reconnect ue_id = "
                 "(host_id: 0x)"
              << Hex{ue_id} << " count=" << *count_at_limit;
    RaiseToLayerTwo(kEngineEventTooManyClosures, ue_id);
  }
  Reconnect(*client);
}

// An app server's links share one socket, which therefore stays.
void TeskClientLayerOneEngine::Reconnect(const LAYERONE_CLIENT_INFO& client) {
  DoLayerOneQuicProtocolReset(client.ue_id, client.param, client.self_addr, client.gw_addr,
                              WorkMode() == UE_CLIENT_MODE);
}

void TeskClientLayerOneEngine::BroadCastMasterConnectionTimeoutNotify(
    uint32_t ue_id, const net::IPEndPoint& gateway) {
  if (!IsMasterHostId(ue_id)) return;
  constexpr char kOperation[] =
      "TeskClientLayerOneEngine::BroadCastMasterConnectionTimeoutNotify()";
  LOG(INFO) << kOperation << " host_id: 0x" << Hex{ue_id}
            << " to new bgw addr=" << gateway.ToStringWithoutPort();
  for (uint32_t index = 1; index <= kMaxSlaveIndex; ++index) {
    const uint32_t slave_id = LinkHostId(ue_id, index);
    net::IPEndPoint old_gateway;
    const auto slave = client_infos_.Update(slave_id, [&](LAYERONE_CLIENT_INFO& record) {
      old_gateway = std::exchange(record.gw_addr, gateway);
    });
    if (!slave) continue;
    LOG(INFO) << kOperation << " change host=" << Hex{slave_id} << " connection_id = 0x"
              << Hex{slave->connection_id} << " connection timeout and change bgw addr from "
              << old_gateway.ToStringWithoutPort() << " to " << gateway.ToStringWithoutPort();
    start_engine_thread_->PostTask(FROM_HERE,
                                   [=, this] { HandleConnectionTimeoutNotify(slave_id); });
  }
}

// Resets.

int TeskClientLayerOneEngine::DoLayerOneQuicProtocolReset(uint32_t ue_id,
                                                          const CLIENT_L1_CONNECTION_PARAM& param,
                                                          const net::IPEndPoint& self,
                                                          const net::IPEndPoint& gateway,
                                                          bool renew_udp) {
  VLOG(1) << "accessLog TeskClientLayerOneEngine::DoLayerOneQuicProtocolReset clientId=(host_id: "
             "0x)"
          << Hex{ue_id};
  DoKryRunTimeCheck();
  start_engine_thread_.AdoptCurrentIfUnset();
  const CLIENT_RESET_TYPE kind = renew_udp ? kResetProtocolAndUdp : kResetProtocol;
  if (resetClientLayerOneEndPoint(kind, ue_id, self, gateway)) {
    DoLayerOneQuicConnection(ue_id, param);
  }
  LOG(INFO) << "TeskClientLayerOneEngine::DoLayerOneQuicProtocolReset end clientId=(host_id: 0x)"
            << Hex{ue_id};
  return kQcNoError;
}

bool TeskClientLayerOneEngine::resetClientLayerOneEndPoint(CLIENT_RESET_TYPE kind, uint32_t ue_id,
                                                           const net::IPEndPoint& self,
                                                           const net::IPEndPoint& gateway) {
  CHECK((WorkMode() == UE_CLIENT_MODE || WorkMode() == APP_CLIENT_MODE) &&
        "TeskClientLayerOneEngine::resetClientLayerOneEndPoint mode error");
  const auto client = client_infos_.Find(ue_id);
  if (!client) return false;

  TeskQuicClientEndPoint* const endpoint = L1QuicEngine()->client_ep();
  const uint64_t id = client->connection_id;
  const bool applied = kind == kResetProtocolAndUdp ? endpoint->resetClient(id, self, gateway)
                       : kind == kResetProtocol     ? endpoint->ResetProtocol(id, 0, self, gateway)
                                                : endpoint->ResetClientUdp(id, 0, self, gateway);
  base::MessageLoop* const runtime = endpoint->GetMessageLoopByConnectionId(id);
  client_infos_.Update(ue_id, [&](LAYERONE_CLIENT_INFO& record) { record.runtime = runtime; });
  L1_ENGINE_LOG(INFO) << "QuicClient host_id: 0x" << Hex{ue_id} << ", L1 IP: [" << self.ToString()
                      << "->" << gateway.ToString() << "], end runtime is " << runtime;
  return applied;
}

unsigned TeskClientLayerOneEngine::DoLayerOneQuicUdpReset(uint32_t ue_id, bool reset_protocol,
                                                          const net::IPEndPoint& new_address) {
  if (!start_engine_thread_) return kQcNoError;
  if (WorkMode() != UE_CLIENT_MODE) {
    L1_ENGINE_LOG(ERROR) << "only a device can replace its socket";
    return kQcNoSuchConnection;
  }
  int mtu_in_use = 0;
  const auto client = client_infos_.Update(ue_id, [&](LAYERONE_CLIENT_INFO& record) {
    ResetConnectCount(record);
    ResetSelfIp(record, new_address);
    mtu_in_use = std::exchange(record.mtu_now_used, record.param.mtu);
  });
  if (!client) {
    L1_UNKNOWN_HOST_LOG(ue_id);
    return kQcNoSuchConnection;
  }
  LOG(INFO) << "accessLog  DoLayerOneQuicUdpReset() clientId=(host_id: 0x)" << Hex{ue_id}
            << " reset_protocol=" << reset_protocol
            << " newIp: " << new_address.ToStringWithoutPort()
            << " configured mtu=" << client->param.mtu << " mtu_now_used=" << mtu_in_use;

  const bool mtu_reset_protocol = MtuForcesProtocolReset(client->param.mtu, mtu_in_use);
  const bool reconnect = reset_protocol || mtu_reset_protocol;
  if (!resetClientLayerOneEndPoint(reconnect ? kResetProtocolAndUdp : kResetUdp, ue_id,
                                   client->self_addr, client->gw_addr)) {
    return kQcNoSuchConnection;
  }
  if (reconnect) DoLayerOneQuicConnection(ue_id, client->param);
  LOG(INFO) << "TeskClientLayerOneEngine::DoLayerOneQuicUdpReset end clientId=(host_id: 0x)"
            << Hex{ue_id} << " reset_protocol=" << reset_protocol
            << " mtu_reset_protocol=" << mtu_reset_protocol;
  return kQcNoError;
}

void TeskClientLayerOneEngine::ResetConfiguredMtu(uint32_t ue_id, int mtu) {
  int old_mtu = 0;
  const auto client = client_infos_.Update(
      ue_id, [&](LAYERONE_CLIENT_INFO& record) { old_mtu = std::exchange(record.param.mtu, mtu); });
  if (client) {
    LOG(INFO) << __func__ << " changed:old mtu: " << old_mtu << " ,new mtu:" << mtu;
  } else {
    LOG(INFO) << "TeskClientLayerOneEngine::ResetConfiguredMtu id error host_id: 0x" << Hex{ue_id};
  }
}

// Removal.

void TeskClientLayerOneEngine::RemoveClientByHostID(uint32_t ue_id, QC_ERROR_TYPE cause) {
  LOG(INFO) << __func__ << ", host_id: " << Hex{ue_id} << ", errCause: " << cause;
  start_engine_thread_.AdoptCurrentIfUnset();
  if (!start_engine_thread_) return closeLayerOneEndPoint(ue_id, cause);
  start_engine_thread_->PostTask(FROM_HERE, [=, this] { closeLayerOneEndPoint(ue_id, cause); });
}

void TeskClientLayerOneEngine::OnIndHostProhibitedHandle(uint32_t ue_id) {
  closeLayerOneEndPoint(ue_id, kQcHostProhibited);
}

void TeskClientLayerOneEngine::closeLayerOneEndPoint(uint32_t ue_id, QC_ERROR_TYPE cause) {
  CHECK(WorkMode() == UE_CLIENT_MODE || WorkMode() == APP_CLIENT_MODE);
  const auto client = client_infos_.Take(ue_id);
  if (!client) {
    L1_UNKNOWN_HOST_LOG(ue_id);
    return RaiseHostRemovedEvent(*socket_system_, TESK_LAYER_1, cause, ue_id);
  }
  L1_ENGINE_LOG(INFO) << "QuicClient host_id: 0x" << Hex{ue_id};
  PostDeleteRequest(L1QuicEngine()->client_ep(), client->connection_id, cause);
}
