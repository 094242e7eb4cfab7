#include "platform/app_server_system.h"

#include <utility>

#include "base/log_hex.h"
#include "base/log_rate_limiter.h"
#include "base/logging.h"
#include "common/SharedOutInterface/control_indication.h"
#include "common/SharedOutInterface/host_id.h"
#include "common/TeskQuicSubSytem/TeskQuicSeverEndPoint/tesk_quic_sever_end_point.h"
#include "common/TeskQuicSubSytem/layer_engine/tesk_quic_L2_client_system.h"
#include "common/TeskQuicSubSytem/quic_engine.h"
#include "common/util/parameters.h"

namespace platform {

AppServerSystem::AppServerSystem(EndpointSettings settings, AppServerSettings server,
                                 EndpointObserver* observer)
    : EndpointSystem(APP_CLIENT_MODE, std::move(settings), observer), server_(std::move(server)) {
  CHECK(server_.downlink_slaves >= 0 && server_.uplink_slaves >= 0 &&
        slave_count() <= kMaxSlaveIndex);
  AppServer_DlSlaveCnt.set(server_.downlink_slaves);
  AppServer_UlSlaveCnt.set(server_.uplink_slaves);
}

std::vector<uint64_t> AppServerSystem::LayerOneConnectionIds() const {
  std::vector<uint64_t> ids;
  for (uint32_t index = 0; index <= slave_count(); ++index) {
    ids.push_back(LayerOneHostAggregation::ConnectionIdOfLink(LinkHostId(host_id(), index)));
  }
  return ids;
}

std::vector<uint64_t> AppServerSystem::LayerTwoConnectionIds() const {
  std::vector<uint64_t> ids;
  for (uint32_t device : server_.device_ids) ids.push_back(LayerTwoConnectionId(device, host_id()));
  return ids;
}

void AppServerSystem::InstallLayerTwoEngine(kry::DatabaseServiceIf* store) {
  layer_two_.Initialize();
  layer_two_.SetDatabaseService(store);
}

void AppServerSystem::OnLayerOneCreated() {
  layer_one().RegisterCtrlIndicationHandle(host_id(), TESK_LAYER_1, TESK_CONTROL_IND_STOP_L1_BYPASS,
                                           this);
}

void AppServerSystem::OnFirstLayerOneSuccess() {
  CHECK(L2QuicEngine()->createServerEndPoint(LayerTwoAddressOf(host_id())) != 0);
  if (slave_count() == 0) return;
  aggregation_.emplace(host_id(), local_address(), LayerOneParam(), &layer_one());
  // Time-outs may have moved the master on from the first gateway.
  aggregation_->Start(layer_one().GetClientLayerOneInforByUeId(host_id()).gw_addr);
}

void AppServerSystem::HandleEngineEvent(const EngineEvent& event, void* /*data*/) {
  if (event.from == TESK_LAYER_2 && event.type == kEngineEventReconnectRequest) {
    return AskDeviceToReconnect(event.subject);
  }
  if (event.from != TESK_LAYER_1) return;
  const auto link = static_cast<uint32_t>(event.subject);
  if (event.type == kEngineEventConnectionUp) layer_two_.OnLayerOneUp(link);
  if (event.type != kEngineEventConnectionDown) return;
  layer_two_.OnLayerOneDown(link);
  if (IsMasterHostId(link)) return;
  engine_loop()->PostTask(FROM_HERE, [this, link] {
    if (aggregation_) aggregation_->NotifySlaveConnectionOffline(link);
  });
}

// Layer 2 no longer holds the connection (it has restarted since) or cannot rotate its keys, and
// the device would otherwise wait out its idle time-out. The gateways have checked that the device
// in the upper half sent the packet, so the indication goes to that device only.
void AppServerSystem::AskDeviceToReconnect(uint64_t connection_id) {
  const uint32_t device = HostIdInConnectionId(connection_id);
  if (static_cast<uint32_t>(connection_id) != host_id() || device == 0) return;
  LOG_IF(INFO, WITHIN_LOG_RATE()) << "asks device 0x" << base::Hex{device}
                                  << " to connect again, connection_id = 0x"
                                  << base::Hex{connection_id};
  const auto data = EncodeAppServerRestart(connection_id);
  layer_one().SendCtrlInidicationFromClient(host_id(), TESK_LAYER_1,
                                            TESK_CONTROL_IND_APPSERVER_L2_RESTART, device,
                                            data.data(), static_cast<int>(data.size()));
}

void AppServerSystem::HandleCtrlIndication(TESK_CONTROL_INDICATION_TYPE, CtrlIndicationHead header,
                                           const uint8_t* /*data*/, int /*length*/) {
  L2QuicEngine()->server_ep()->SendStopL1ByPassCtrlIndication(
      LayerTwoConnectionId(header.host_id, host_id()));
}

}  // namespace platform
