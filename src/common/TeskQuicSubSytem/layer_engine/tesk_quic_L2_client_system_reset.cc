// Time-outs, closures, resets and removal of a device's layer-2 connections.

#include <algorithm>

#include "base/log_rate_limiter.h"
#include "common/TeskQuicSubSytem/TeskQuicClientEndPoint/tesk_quic_client.h"
#include "common/TeskQuicSubSytem/TeskQuicClientEndPoint/tesk_quic_client_endpoint.h"
#include "common/TeskQuicSubSytem/layer_engine/engine_internal.h"
#include "common/TeskQuicSubSytem/layer_engine/refresh_timer.h"
#include "common/TeskQuicSubSytem/layer_engine/tesk_quic_L2_client_system.h"
#include "net/quic/quic_error_codes.h"

using base::Hex;

namespace {

constexpr int kMaxUnreportedTimeouts = 3;

// Counts a time-out. True when that passed the limit, and the count started again.
bool IncreaseConnectCount(LAYERTWO_CLIENT_INFO& client) {
  if (++client.connect_count <= kMaxUnreportedTimeouts) return false;
  client.connect_count = 0;
  return true;
}

}  // namespace

// Time-outs.

void TeskClientLayerTwoEngine::OnConnectionTimeoutNotify(uint64_t connection_id, uint32_t host_id) {
  LOG(INFO) << __func__ << " layer 2, ue_id=(host_id: 0x)" << Hex{host_id};
  RaiseConnectionEvent(kEngineEventConnectionDown, connection_id);
  CHECK(start_engine_thread_);
  start_engine_thread_->PostTask(FROM_HERE,
                                 [=, this] { HandleConnectionTimeoutNotify(connection_id); });
}

void TeskClientLayerTwoEngine::HandleConnectionTimeoutNotify(uint64_t connection_id) {
  LOG(INFO) << __func__ << " layer 2, connectionID=" << connection_id;
  bool too_many = false;
  const auto client = client_L2_map_.Update(connection_id, [&](LAYERTWO_CLIENT_INFO& record) {
    too_many = IncreaseConnectCount(record);
  });
  if (!client) {
    VLOG(1) << " error id not found connectionID=" << connection_id;
    return;
  }
  if (too_many) RaiseConnectionEvent(kEngineEventTooManyTimeouts, connection_id);
  LOG(INFO) << __func__ << "layer 2, reconnect connectionID=" << connection_id
            << " count=" << client->connect_count;
  DoLayerTwoQuicProtocolReset(connection_id, client->param, client->jwt, client->self_addr,
                              client->peer_addr);
}

int TeskClientLayerTwoEngine::DoLayerTwoQuicProtocolReset(uint64_t connection_id,
                                                          const CLIENT_L2_CONNECTION_PARAM& param,
                                                          const std::string& token,
                                                          const net::IPEndPoint& self,
                                                          const net::IPEndPoint& peer) {
  LOG(INFO) << "accessLog " << __func__ << " connectionID=" << connection_id;
  start_engine_thread_.AdoptCurrentIfUnset();
  if (ResetClientLayerTwoEndPoint(connection_id, self, peer)) {
    StartUeClientL2Connect(connection_id, param, token, 0);
  } else {
    LOG(INFO) << __func__ << " layer 2, the connection has gone, connectionID=" << connection_id;
  }
  LOG(INFO) << __func__ << " layer 2, end connectionID=" << connection_id;
  return kQcNoError;
}

bool TeskClientLayerTwoEngine::ResetClientLayerTwoEndPoint(uint64_t connection_id,
                                                           const net::IPEndPoint& self,
                                                           const net::IPEndPoint& peer) {
  CHECK(WorkMode() == UE_CLIENT_MODE &&
        "TeskClientLayerTwoEngine::ResetClientLayerTwoEndPointmode error");
  const auto client = client_L2_map_.Find(connection_id);
  TeskQuicClientEndPoint* const endpoint = L2QuicEngine()->client_ep();
  if (!client || !endpoint->ResetProtocol(connection_id, 0, self, peer)) return false;

  client_L2_map_.Update(connection_id, [this](LAYERTWO_CLIENT_INFO& record) {
    record.L2conStatus = QUIC_L2_STATUS_CREATED;
    record.epoch = ++last_epoch_;
  });
  LOG(INFO) << __func__
            << ", layer 2 quic connection reset successfully, set L2conStatus to "
               "QUIC_L2_STATUS_CREATED";
  // A closure may have removed the connection meanwhile.
  const base::MessageLoop* const connection_loop =
      endpoint->GetMessageLoopByConnectionId(connection_id);
  if (connection_loop) CHECK(client->runtime == connection_loop);
  return true;
}

// Through the connection, so that one on a direct path leaves it as its own idle time-out does.
bool TeskClientLayerTwoEngine::OnTargetLostConnection(uint32_t target_id, uint64_t connection_id) {
  const auto client = client_L2_map_.Find(connection_id);
  const std::shared_ptr<TeskQuicClient> connection =
      client && client->target_id == target_id && start_engine_thread_
          ? L2QuicEngine()->client_ep()->GetClientByConnectionId(connection_id)
          : nullptr;
  if (!connection) {
    LOG_IF(INFO, WITHIN_LOG_RATE())
        << __func__ << " layer 2, no connection to host_id: 0x" << Hex{target_id}
        << " connection_id = 0x" << Hex{connection_id};
    return false;
  }
  LOG(INFO) << __func__ << " layer 2, host_id: 0x" << Hex{target_id}
            << " asks to connect again, connection_id = 0x" << Hex{connection_id};
  connection->SendEventPeerLostConnection();
  return true;
}

// Closures and removal.

void TeskClientLayerTwoEngine::OnConnectionClosedNotify(uint64_t connection_id, uint32_t ue_id,
                                                        int reason) {
  LOG(INFO) << __func__ << ", clientId=" << ue_id << ", connectionId=" << connection_id;
  RaiseConnectionEvent(kEngineEventConnectionDown, connection_id);
  if (reason < int{net::QUIC_LAST_ERROR}) {
    return RaiseConnectionEvent(kEngineEventTooManyClosures, connection_id);
  }
  if (RemoveRecord(connection_id, reason)) LOG(INFO) << __func__ << "remove fron client map";
  if (client_L2_map_.empty()) RaiseHostRemovedEvent(*socket_system_, TESK_LAYER_2, reason, ue_id);
}

bool TeskClientLayerTwoEngine::RemoveRecord(uint64_t connection_id, uint32_t cause) {
  const auto client = client_L2_map_.Take(connection_id);
  if (!client) return false;
  if (client->refresh_timer) client->refresh_timer->Stop();
  if (cause == kQcTargetRemoved) RaiseHostEvent(kEngineEventTargetRemoved, client->target_id);
  return true;
}

void TeskClientLayerTwoEngine::closeLayerTwoEndPoint(uint32_t ue_id, uint32_t target_id,
                                                     QC_ERROR_TYPE cause) {
  CHECK(WorkMode() == UE_CLIENT_MODE &&
        "TeskClientLayerTwoEngine::closeLayerTwoEndPoint mode error");
  const std::vector<LAYERTWO_CLIENT_INFO> clients = ConnectionsOf(ue_id);
  const auto client = std::ranges::find(clients, target_id, &LAYERTWO_CLIENT_INFO::target_id);
  if (client != clients.end()) {
    LOG(INFO) << __func__ << ", clientId=" << ue_id << ", targetId=" << target_id;
    // The closure that this brings about removes the record and raises the events.
    if (PostDeleteRequest(L2QuicEngine()->client_ep(), client->connection_id, cause)) return;
    LOG(INFO) << __func__ << ", clientId=" << ue_id << ", message_loop is empty";
    RemoveRecord(client->connection_id, cause);
  }
  if (!client_L2_map_.empty()) return;
  LOG(INFO) << __func__ << ", clientId=" << ue_id << ", all L2EP closed";
  RaiseHostRemovedEvent(*socket_system_, TESK_LAYER_2, cause, ue_id);
}

void TeskClientLayerTwoEngine::RemoveClientByHostID(uint32_t ue_id, QC_ERROR_TYPE cause) {
  LOG(INFO) << __func__ << ", host_id: 0x" << Hex{ue_id} << ", errCause: " << cause;
  start_engine_thread_.AdoptCurrentIfUnset();
  if (client_L2_map_.empty()) {
    LOG(INFO) << __func__ << ", clientId=(host_id: 0x)" << Hex{ue_id}
              << ", client_L2_map_ is empty.";
    return RaiseHostRemovedEvent(*socket_system_, TESK_LAYER_2, cause, ue_id);
  }
  CHECK(start_engine_thread_);
  for (const LAYERTWO_CLIENT_INFO& client : ConnectionsOf(ue_id)) {
    start_engine_thread_->PostTask(FROM_HERE, [=, this, target_id = client.target_id] {
      closeLayerTwoEndPoint(ue_id, target_id, cause);
    });
  }
}

void TeskClientLayerTwoEngine::RemoveClientByTargetID(uint32_t ue_id, uint32_t target_id) {
  LOG(INFO) << __func__ << ", host_id: " << ue_id << ", targetID: " << target_id;
  start_engine_thread_.AdoptCurrentIfUnset();
  CHECK(start_engine_thread_);
  start_engine_thread_->PostTask(
      FROM_HERE, [=, this] { closeLayerTwoEndPoint(ue_id, target_id, kQcTargetRemoved); });
}

void TeskClientLayerTwoEngine::OnIndHostProhibitedHandle(uint32_t ue_id) {
  for (const LAYERTWO_CLIENT_INFO& client : ConnectionsOf(ue_id)) {
    closeLayerTwoEndPoint(ue_id, client.target_id, kQcHostProhibited);
  }
}
