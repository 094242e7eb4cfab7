#include "platform/device_system.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "byPassL1/orvel_layer_one_direct_connection.h"
#include "common/SharedOutInterface/bypass_event_records.h"
#include "common/TeskQuicSubSytem/TeskQuicClientEndPoint/tesk_quic_client_endpoint.h"
#include "common/TeskQuicSubSytem/lumosocket/port/lumo_socket_low_port.h"
#include "common/TeskQuicSubSytem/quic_engine.h"

namespace platform {
namespace {

constexpr int kRetryMilliseconds = 20;
// Gateways drop an indication without data.
constexpr uint8_t kStopBypassData[] = {0};

}  // namespace

DeviceSystem::DeviceSystem(EndpointSettings settings, uint32_t app_server_id,
                           EndpointObserver* observer)
    : EndpointSystem(UE_CLIENT_MODE, std::move(settings), observer),
      app_server_id_(app_server_id) {}

void DeviceSystem::init(TESK_SOCKET_WORK_MODE mode) {
  EndpointSystem::init(mode);
  if (!GetSystemDefaultSTUNClientFactory()) return;
  LumoSocketPort()->EnabledLayerOneByPass(std::make_shared<OrvelLayerOneDirectConnection>());
  LumoSocketPort()->ResetLayerOneByPassSTUN();
}

std::vector<uint64_t> DeviceSystem::LayerOneConnectionIds() const {
  return {ConvertHostIdToConnectionID(host_id())};
}

std::vector<uint64_t> DeviceSystem::LayerTwoConnectionIds() const {
  if (app_server_id_ == 0) return {};
  return {LayerTwoConnectionId(host_id(), app_server_id_)};
}

void DeviceSystem::InstallLayerTwoEngine(kry::DatabaseServiceIf* store) {
  layer_two_.Initialize();
  layer_two_.SetDatabaseService(store);
}

void DeviceSystem::RestartDirectPath() {
  L2QuicEngine()->client_ep()->RestartLayerOneByPassMode(
      LayerTwoConnectionId(host_id(), app_server_id_), /*force=*/false);
}

void DeviceSystem::OnLayerOneCreated() {
  if (app_server_id_ == 0) return;
  layer_one().RegisterCtrlIndicationHandle(host_id(), TESK_LAYER_1,
                                           TESK_CONTROL_IND_APPSERVER_L2_RESTART, this);
}

// The gateways deliver it only in the name of the host that sent it.
void DeviceSystem::HandleCtrlIndication(TESK_CONTROL_INDICATION_TYPE, CtrlIndicationHead header,
                                        const uint8_t* data, int length) {
  const std::optional<uint64_t> connection_id =
      ParseAppServerRestart(base::ByteSpan(data, static_cast<size_t>(std::max(length, 0))));
  if (header.host_id != app_server_id_ || !connection_id) return;
  layer_two_.OnTargetLostConnection(app_server_id_, *connection_id);
}

void DeviceSystem::OnFirstLayerOneSuccess() {
  if (app_server_id_ != 0) ConnectLayerTwo();
}

// It has no token, since a server refuses every one.
void DeviceSystem::ConnectLayerTwo() {
  const uint64_t id = LayerTwoConnectionId(host_id(), app_server_id_);
  if (layer_two_.createLayerTwoEndPoint(host_id(), id, host_id(), app_server_id_) == 0) {
    // The connection before it still holds the id.
    engine_loop()->PostDelayedTask(
        FROM_HERE, [this] { ConnectLayerTwo(); },
        base::TimeDelta::FromMilliseconds(kRetryMilliseconds));
    return;
  }
  EndpointSystem* const context = this;
  layer_two_.StartUeClientL2Connect(id, {host_id(), app_server_id_, &OnConnectionResult, context},
                                    "", 0);
}

void DeviceSystem::HandleEngineEvent(const EngineEvent& event, void* data) {
  if (event.from == TESK_LAYER_2) return HandleLayerTwoEvent(event, data);
  const auto host = static_cast<uint32_t>(event.subject);
  if (event.type == kEngineEventConnectionDown) layer_two_.OnLayerOneDown(host);
  if (event.type == kEngineEventConnectionUp) layer_two_.OnLayerOneUp(host);
}

void DeviceSystem::HandleLayerTwoEvent(const EngineEvent& event, void* data) {
  if (app_server_id_ == 0) return;
  switch (event.type) {
    // A closed connection has lost its descriptor, so only a new one can take its place.
    case kEngineEventTooManyClosures:
      engine_loop()->PostTask(
          FROM_HERE, [this] { layer_two_.RemoveClientByTargetID(host_id(), app_server_id_); });
      break;
    case kEngineEventTargetRemoved:
      engine_loop()->PostTask(FROM_HERE, [this] { ConnectLayerTwo(); });
      break;
    case kEngineEventRelayNotify: {
      const std::vector<uint8_t>& bytes = static_cast<L2_RELAY_MSG_NOTIFY*>(data)->notification;
      layer_one().SendCtrlInidicationFromClient(host_id(), TESK_LAYER_1,
                                                TESK_CONTROL_IND_RELAY_NOTIFY_MSG, host_id(),
                                                bytes.data(), static_cast<int>(bytes.size()));
      break;
    }
    // Or the server would go on sending to the closed direct socket.
    case kEngineEventBypassStopped:
      layer_one().SendCtrlInidicationFromClient(host_id(), TESK_LAYER_1,
                                                TESK_CONTROL_IND_STOP_L1_BYPASS, app_server_id_,
                                                kStopBypassData, sizeof kStopBypassData);
      break;
    default:
      break;
  }
}

}  // namespace platform
