#include "common/TeskQuicSubSytem/tesk_quic_socket_system.h"

#include "byPassL1/orvel_layer_one_direct_connection.h"
#include "common/TeskEpollSubSystem/epoll_socket_low_port.h"
#include "common/TeskQuicSubSytem/lumosocket/lumo_socket_base.h"
#include "common/TeskQuicSubSytem/lumosocket/port/lumo_socket_low_port.h"
#include "common/TeskQuicSubSytem/module_trace.h"
#include "common/TeskQuicSubSytem/quic_engine.h"
#include "common/appSocket/manager/lumo_socket_manager.h"

namespace {

std::unique_ptr<lumoSocketBase> AttachRegistry(QuicEngine& engine) {
  auto registry = std::make_unique<lumoSocketBase>(engine.WorkMode());
  registry->setQuicEngine(&engine);
  engine.setLumoSocketBase(registry.get());
  return registry;
}

}  // namespace

TeskQuicSocketSystem::TeskQuicSocketSystem()
    : l1_port_(std::make_unique<EpollSocketLowPort>()),
      l2_port_(std::make_unique<LumoSocketLowPort>()) {}

TeskQuicSocketSystem::~TeskQuicSocketSystem() = default;

void TeskQuicSocketSystem::init(TESK_SOCKET_WORK_MODE mode) {
  work_mode_ = mode;
  l1_engine_ = std::make_unique<QuicEngine>(this, TESK_LAYER_1, l1_port_.get());
  l1_port_->setQuicEngine(l1_engine_.get());
  l1_registry_ = AttachRegistry(*l1_engine_);

  if (IsGatewayMode(mode)) {
    MODULE_TRACE(kTraceSocketSystem) << "TeskQuicSocketSystem::init tesk mode ----";
    return;
  }
  MODULE_TRACE(kTraceSocketSystem) << "TeskQuicSocketSystem::init client or app client mode ----";
  l2_port_->setLumoSocketBase(l1_registry_.get());
  l2_engine_ = std::make_unique<QuicEngine>(this, TESK_LAYER_2, l2_port_.get());
  l2_port_->setQuicEngine(l2_engine_.get());
  l2_registry_ = AttachRegistry(*l2_engine_);
  socket_manager_ = std::make_unique<LumoSocketManager>(
      mode == APP_CLIENT_MODE ? "APP_SERVER" : "UE_CLIENT", l2_registry_.get());
  if (mode == APP_CLIENT_MODE && GetSystemDefaultSTUNClientFactory()) {
    l2_port_->EnabledLayerOneByPass(std::make_shared<OrvelLayerOneDirectConnection>());
    l2_port_->ResetLayerOneByPassSTUN();
  }
}
