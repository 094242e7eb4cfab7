// Control indications and the other services of a host's layer-1 connection.

#include <cstdlib>

#include "common/TeskQuicSubSytem/layer_engine/engine_internal.h"
#include "common/TeskQuicSubSytem/layer_engine/tesk_quic_L1_client_system.h"
#include "common/TeskQuicSubSytem/lumosocket/channels/ctrl_indication_handle_dispatch.h"
#include "common/TeskQuicSubSytem/lumosocket/lumo_socket_node.h"

using base::Hex;

void TeskClientLayerOneEngine::RegisterCtrlIndicationHandle(uint32_t ue_id, TESK_LAYER,
                                                            TESK_CONTROL_INDICATION_TYPE type,
                                                            CtrlIndicationHandle* handler) {
  const auto client = client_infos_.Find(ue_id);
  if (!client) {
    LOG(INFO) << "TeskClientLayerOneEngine::RegisterCtrlIndicationHandle id error (host_id: 0x)"
              << Hex{ue_id};
    return;
  }
  lumoSocketNode* const node = FindNode(client->node_id);
  if (!node) {
    LOG(INFO) << "TeskClientLayerOneEngine::RegisterCtrlIndicationHandle node id not found";
    return;
  }
  node->getCtrlIndicationReqSocket()->RegisterIndicationHandle(type, handler);
}

void TeskClientLayerOneEngine::SendCtrlInidicationFromClient(uint32_t ue_id, TESK_LAYER,
                                                             TESK_CONTROL_INDICATION_TYPE type,
                                                             uint64_t target, const uint8_t* data,
                                                             int length) {
  const auto client = client_infos_.Find(ue_id);
  if (!client || !client->runtime) {
    L1_UNKNOWN_HOST_LOG(ue_id);
    return;
  }
  if (length < 0 || static_cast<size_t>(length) > kMaxCtrlIndicationData) {
    L1_ENGINE_LOG(ERROR) << "drop an indication of length " << length;
    return;
  }
  client->runtime->PostTask(
      FROM_HERE, [this, host_id = client->param.host_id, node_id = client->node_id, type, target,
                  copy = std::vector<uint8_t>(data, data + length)] {
        SendCtrlInidicationOnProtocolThread(host_id, node_id, type, target, copy);
      });
}

void TeskClientLayerOneEngine::SendCtrlInidicationOnProtocolThread(
    uint32_t host_id, uint64_t node_id, TESK_CONTROL_INDICATION_TYPE type, uint64_t target,
    const std::vector<uint8_t>& data) {
  // A host that was removed and created again has a new node, perhaps on another thread.
  lumoSocketNode* const node = FindNode(node_id);
  if (!node || node->GetProtocolRunTime() != base::MessageLoop::current()) {
    LOG(INFO) << "TeskClientLayerOneEngine::SendCtrlInidicationFromClient node id not found";
    return;
  }
  node->getCtrlIndicationReqSocket()->SendCtrlToPeer(host_id, static_cast<uint32_t>(target), type,
                                                     data.data(), data.size());
}

void TeskClientLayerOneEngine::HandleScreenStateChanged(uint32_t ue_id,
                                                        kry::RadioManager::ScreenState state) {
  L1_ACCESS_LOG(__func__) << "QuicClient host_id: 0x" << Hex{ue_id};
  DoKryRunTimeCheck();
  if (const auto client = client_infos_.Find(ue_id)) {
    L1QuicEngine()->client_ep()->HandleScreenStateChanged(client->connection_id, state);
  } else {
    L1_UNKNOWN_HOST_LOG(ue_id);
  }
}

void TeskClientLayerOneEngine::OnSaveDBError(uint32_t ue_id) {
  LOG(INFO) << "TeskClientLayerOneEngine::OnSaveDBError ueId=(host_id: 0x)" << Hex{ue_id};
  RaiseToLayerTwo(kEngineEventSaveDbError, ue_id);
}

void TeskClientLayerOneEngine::secretL1ConnectionHostID(uint32_t host_id, uint32_t& result,
                                                        const std::string& key) {
  result = host_id & static_cast<uint32_t>(std::strtoll(key.c_str(), nullptr, 16));
  // The result would show bits of the key.
  LOG(INFO) << "TeskClientLayerOneEngine::secretL1ConnectionHostID host_id: 0x" << Hex{host_id};
}
