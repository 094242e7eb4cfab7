#include "common/TeskQuicSubSytem/quic_engine.h"

#include "common/TeskQuicSubSytem/TeskEpollProxy/tesk_epoll_proxy.h"
#include "common/TeskQuicSubSytem/TeskQuicClientEndPoint/tesk_quic_client_endpoint.h"
#include "common/TeskQuicSubSytem/TeskQuicSeverEndPoint/tesk_quic_sever_end_point.h"
#include "common/TeskQuicSubSytem/module_trace.h"
#include "common/TeskQuicSubSytem/relay/tesk_relay.h"
#include "common/TeskQuicSubSytem/tesk_quic_socket_system.h"

QuicEngine::QuicEngine(TeskQuicSocketSystem* container, int layer, TeskLowSocketPortInterface* port)
    : QuicEngineBase(container->WorkMode(), layer, port), container_(container) {
  Initialize();
}

QuicEngine::~QuicEngine() = default;

void QuicEngine::Initialize() {
  MODULE_TRACE(kTraceEngineInit) << "QuicEngine::Initialize";
  server_ep_ = std::make_unique<TeskQuicSeverEndPoint>(this);
  epoll_proxy_ = std::make_unique<TeskEpollProxy>(this);
  if (IsGatewayMode(WorkMode()) && getLayer() == TESK_LAYER_1)
    relay_ = std::make_unique<TeskRelay>(this);
}

uint64_t QuicEngine::createServerEndPoint(const net::IPEndPoint& self_address) {
  MODULE_TRACE(kTraceEndpointCreation) << "TRACE_MESSAGE:QuicEngine  createServerEndPoint";
  return server_ep_->createEndpoint(self_address);
}

kry::DatabaseServiceIf* QuicEngine::db() const {
  CHECK(db_);
  return db_;
}
