#pragma once

// What the sources of the layer engines share.

#include <cstdint>

#include "base/log_hex.h"
#include "base/logging.h"
#include "base/message_loop/message_loop.h"
#include "common/SharedOutInterface/qc_error_type.h"
#include "common/TeskQuicSubSytem/TeskQuicClientEndPoint/tesk_quic_client_endpoint.h"
#include "common/TeskQuicSubSytem/quic_engine.h"
#include "common/TeskQuicSubSytem/tesk_quic_socket_system.h"

#define L1_ENGINE_LOG(severity) LOG(severity) << "[L1QuicEngine] " << __func__ << " "
#define L1_ENGINE_VLOG() VLOG(1) << "[L1QuicEngine]  "
#define L1_ACCESS_LOG(operation) \
  LOG(INFO) << " [ACCESS: NetWorkEngine->L1QuicEngine] , " << (operation) << " "
#define L1_UNKNOWN_HOST_LOG(ue_id) \
  L1_ENGINE_LOG(ERROR) << "can't find QuicClient host_id: 0x" << base::Hex { ue_id }
#define L2_INTERFACE_LOG() LOG(INFO) << "[INTERFACE:NetWorkEngine->L2QuicEngine] , " << __func__

// Two causes of a removal have an event, which stays within its layer and says that the host has
// no connection left there.
inline void RaiseHostRemovedEvent(TeskQuicSocketSystem& system, TESK_LAYER layer, uint32_t cause,
                                  uint32_t ue_id) {
  if (cause == kQcEngineClose) {
    system.CoordinateEngineEvent(layer, layer, kEngineEventEngineClose, &ue_id);
  } else if (cause == kQcHostProhibited) {
    system.CoordinateEngineEvent(layer, layer, kEngineEventHostProhibited, &ue_id);
  }
}

// False when the endpoint no longer knows the connection, so that no closure will be reported.
inline bool PostDeleteRequest(TeskQuicClientEndPoint* endpoint, uint64_t connection_id,
                              QC_ERROR_TYPE cause) {
  base::MessageLoop* const loop = endpoint->GetMessageLoopByConnectionId(connection_id);
  if (!loop) return false;
  loop->PostTask(FROM_HERE, [=] { endpoint->SendDeleteClientRequest(connection_id, cause); });
  return true;
}
