#include "common/TeskQuicSubSytem/layer_engine/tesk_quic_L2_server_system.h"

#include "common/SharedOutInterface/host_id.h"
#include "common/TeskQuicSubSytem/TeskQuicSeverEndPoint/tesk_quic_sever_end_point.h"
#include "common/TeskQuicSubSytem/layer_engine/engine_internal.h"
#include "common/TeskQuicSubSytem/lumosocket/port/lumo_socket_low_port.h"

using base::Hex;

void TeskServerLayerTwoEngine::Initialize() { L2QuicEngine()->SetTeskBaseNetworkLayer(this); }

void TeskServerLayerTwoEngine::SetDatabaseService(kry::DatabaseServiceIf* store) {
  L2QuicEngine()->set_db(store);
}

QuicEngine* TeskServerLayerTwoEngine::L2QuicEngine() const {
  return socket_system_->L2QuicEngine();
}

TESK_SOCKET_WORK_MODE TeskServerLayerTwoEngine::WorkMode() const {
  return socket_system_->WorkMode();
}

void TeskServerLayerTwoEngine::OnIndHostProhibitedHandle(uint32_t host_id) {
  LOG(INFO) << "TeskServerLayerTwoEngine::OnIndHostProhibitedHandle: host_id: 0x" << Hex{host_id};
  L2QuicEngine()->server_ep()->SendRemoveClientByHostIDReq(host_id, kQcHostProhibited, false);
}

void TeskServerLayerTwoEngine::OnLayerOneUp(uint32_t host_id) {
  const auto slave_index = static_cast<int>(HOST_ID_SLAVE_INDEX(host_id));
  L2_INTERFACE_LOG() << "ue host_id: 0x" << Hex{host_id} << " slave_index:" << slave_index;
  socket_system_->LumoSocketPort()->OnEventUp(slave_index);
}

void TeskServerLayerTwoEngine::OnLayerOneDown(uint32_t host_id) {
  CHECK(WorkMode() == APP_CLIENT_MODE);
  const auto slave_index = static_cast<int>(HOST_ID_SLAVE_INDEX(host_id));
  LOG_CATEGORY(log_item_, "TeskServerLayerTwoEngine::OnLayerOneDown, clientId=%d,slave_index=%d",
               static_cast<int>(host_id), slave_index);
  socket_system_->LumoSocketPort()->OnEventDown(slave_index);
}

void TeskServerLayerTwoEngine::OnSaveDBError(uint32_t host_id) {
  LOG(INFO) << "TeskServerLayerTwoEngine::OnSaveDBError ueId=(host_id: 0x)" << Hex{host_id};
  socket_system_->CoordinateEngineEvent(TESK_LAYER_2, TESK_LAYER_2, kEngineEventSaveDbError,
                                        &host_id);
}

void TeskServerLayerTwoEngine::OnConnectionTimeoutNotify(uint64_t /*connection_id*/,
                                                         uint32_t host_id) {
  LOG(INFO) << "L2ServerConnectionTimeoutNotify ,clientId=(host_id: 0x)" << Hex{host_id};
  socket_system_->CoordinateEngineEvent(TESK_LAYER_2, TESK_LAYER_2, kEngineEventTooManyTimeouts,
                                        &host_id);
}

void TeskServerLayerTwoEngine::OnConnectionResultNotify(uint64_t /*connection_id*/,
                                                        uint32_t host_id, int /*connection_type*/,
                                                        int fd, bool success, int error_code) {
  L2_INTERFACE_LOG() << "ue host_id: 0x" << Hex{host_id} << " udp_fd:" << fd
                     << (success ? "succeed" : "failed") << "error code:" << error_code;
}

void TeskServerLayerTwoEngine::OnConnectionClosedNotify(uint64_t /*connection_id*/,
                                                        uint32_t host_id, int /*reason*/) {
  LOG(INFO) << "TeskServerLayerTwoEngine::ConnectionClosedNotify : host_id: 0x" << host_id;
}

uint32_t TeskServerLayerTwoEngine::GetUeIdByConnectionID(TESK_LAYER, uint64_t connection_id) {
  return HostIdOfConnection(connection_id, WorkMode());
}
