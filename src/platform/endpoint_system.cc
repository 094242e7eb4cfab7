#include "platform/endpoint_system.h"

#include <algorithm>
#include <utility>

#include "base/log_hex.h"
#include "base/log_rate_limiter.h"
#include "base/logging.h"
#include "byPassL1/orvel_stun_client.h"
#include "common/SharedOutInterface/bypass_event_records.h"
#include "common/TeskEpollSubSystem/qc_epoll.h"
#include "common/TeskQuicSubSytem/qc_module.h"
#include "common/appSocket/agent/lumo_socket_agent.h"
#include "common/dbservice/database_service.h"
#include "common/util/module_threads.h"
#include "common/util/parameters.h"
#include "include/orvel/semaphore.h"

namespace platform {

EndpointSystem::EndpointSystem(TESK_SOCKET_WORK_MODE mode, EndpointSettings settings,
                               EndpointObserver* observer)
    : mode_(mode), settings_(std::move(settings)), observer_(observer) {}

EndpointSystem::~EndpointSystem() {
  if (GetSystemDefaultSTUNClientFactory() == stun_factory_.get()) {
    SetSystemDefaultSTUNClientFactory(nullptr);
  }
}

bool EndpointSystem::Start() {
  if (host_id() == 0 || host_id() > kLargestHostId || settings_.gateways.empty()) {
    LOG(ERROR) << "an endpoint needs a gateway and a host id from 1 to 0xfffffff";
    return false;
  }
  if (!OpenStore()) return false;

  PrepareByPass();
  qc_module_init(mode_);
  init(mode_);
  StartProtocolThreads();
  layer_one_.Initialize();
  layer_one_.SetDatabaseService(store_.get());
  InstallLayerTwoEngine(store_.get());
  LumoSocketAgent::GetInstance()->SocketManagerRegister(host_id(), AppSocketManager());

  CHECK(engine_thread_.Start());
  bool connecting = false;
  kry::semaphore done;
  engine_loop()->PostTask(FROM_HERE, [&] {
    connecting = ConnectLayerOne();
    done.signal();
  });
  done.wait();
  return connecting;
}

// Without stored keys a connection could not load them again after a rotation.
bool EndpointSystem::OpenStore() {
  store_ = kry::DatabaseService::Open(settings_.store_path, settings_.store_key);
  if (!store_) return false;
  const std::string key = param_placeholder_key.get();
  const auto seed = [&](uint64_t id) { return store_->SeedConnection(id, {key, key, key}); };
  if (std::ranges::all_of(LayerOneConnectionIds(), seed) &&
      std::ranges::all_of(LayerTwoConnectionIds(), seed)) {
    return true;
  }
  LOG(ERROR) << "cannot write the first keys to " << settings_.store_path;
  return false;
}

void EndpointSystem::PrepareByPass() {
  if (settings_.stun_servers.empty()) {
    enable_layerOne_bypass.set(0);
    return;
  }
  // One thread: a device detects one after the other, and an app server rarely.
  stun_factory_ =
      std::make_unique<OrvelSTUNClientFactory>(1, settings_.stun_servers, settings_.stun_port);
  SetSystemDefaultSTUNClientFactory(stun_factory_.get());
}

void EndpointSystem::StartProtocolThreads() {
  const auto links = static_cast<int>(LayerOneConnectionIds().size());
  tesk_module_thread_init();
  qc_epoll_module_init({.total = std::max(settings_.protocol_threads, links + 1)});
}

CLIENT_L1_CONNECTION_PARAM EndpointSystem::LayerOneParam() {
  const net::IPEndPoint& gateway = settings_.gateways.front();
  return {.host_id = host_id(),
          .GwIp = gateway.ToStringWithoutPort(),
          .GwPort = gateway.port(),
          .callback = &OnConnectionResult,
          .context = this,
          .is_slave = LayerOneConnectionIds().size() > 1,
          .mtu = settings_.mtu};
}

// One task, because the hello's time-out already runs once the connection exists.
bool EndpointSystem::ConnectLayerOne() {
  if (layer_one_.createClientLayerOneEndPoint(host_id(), LayerOneConnectionIds().front(), host_id(),
                                              local_address(), settings_.gateways.front(),
                                              kDirectionDUL, 0) == 0) {
    LOG(ERROR) << "cannot open a UDP socket on " << local_address().ToStringWithoutPort();
    return false;
  }
  OnLayerOneCreated();
  if (settings_.gateways.size() > 1) layer_one_.AddRemoteGwPool(host_id(), settings_.gateways);
  return layer_one_.DoLayerOneQuicConnection(host_id(), LayerOneParam()) == kQcNoError;
}

void EndpointSystem::OnConnectionResult(uint32_t /*ue_id*/, CONNECTION_NOTIFY_TYPE kind,
                                        bool success, int error_code, void* context) {
  auto* const self = static_cast<EndpointSystem*>(context);
  if (kind == kLayerOneConnectionResult && success &&
      !std::exchange(self->layer_one_was_up_, true)) {
    self->OnFirstLayerOneSuccess();
  }
  self->observer_->OnConnectionResult({kind, success, error_code});
}

void EndpointSystem::CoordinateEngineEvent(TESK_LAYER from, TESK_LAYER to,
                                           PROTOCOL_ENGINE_EVENT_TYPE type, void* data) {
  EngineEvent event{from, to, type, SubjectOf(from, type, data)};
  if (type == kEngineEventBypassResult) {
    event.success = static_cast<const L2_BYPASS_RESULT_NOTIFY*>(data)->success != 0;
  }
  LOG_IF(INFO, WITHIN_LOG_RATE()) << "engine event " << type << " from layer " << from
                                  << " to layer " << to << " about 0x" << base::Hex{event.subject};
  HandleEngineEvent(event, data);
  observer_->OnEngineEvent(event);
}

uint64_t EndpointSystem::SubjectOf(TESK_LAYER from, PROTOCOL_ENGINE_EVENT_TYPE event,
                                   const void* data) const {
  bool names_connection = false;
  switch (event) {
    case kEngineEventBypassResult:
      return static_cast<const L2_BYPASS_RESULT_NOTIFY*>(data)->host_id;
    case kEngineEventRelayNotify:
      return static_cast<const L2_RELAY_MSG_NOTIFY*>(data)->host_id;
    case kEngineEventBypassServerInfo:
      return static_cast<const L2_BYPASS_SERVER_INFOR_NOTIFY*>(data)->host_id;
    case kEngineEventReconnectRequest:
      names_connection = true;
      break;
    case kEngineEventConnectionDown:
    case kEngineEventConnectionUp:
    case kEngineEventTooManyTimeouts:
    case kEngineEventTooManyClosures:
    case kEngineEventTokenRefused:
      names_connection = from == TESK_LAYER_2 && mode_ == UE_CLIENT_MODE;
      break;
    default:
      break;
  }
  return names_connection ? *static_cast<const uint64_t*>(data)
                          : *static_cast<const uint32_t*>(data);
}

}  // namespace platform
