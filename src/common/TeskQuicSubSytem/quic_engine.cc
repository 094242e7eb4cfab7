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
  client_ep_ = std::make_unique<TeskQuicClientEndPoint>(this);
  epoll_proxy_ = std::make_unique<TeskEpollProxy>(this);
  if (IsGatewayMode(WorkMode()) && getLayer() == TESK_LAYER_1)
    relay_ = std::make_unique<TeskRelay>(this);
}

uint64_t QuicEngine::createServerEndPoint(const net::IPEndPoint& self_address) {
  MODULE_TRACE(kTraceEndpointCreation) << "TRACE_MESSAGE:QuicEngine  createServerEndPoint";
  return server_ep_->createEndpoint(self_address);
}

uint64_t QuicEngine::createClientEndPoint(uint64_t connection_id,
                                          const net::IPEndPoint& self_address,
                                          const net::IPEndPoint& peer_address,
                                          UniqueFdDirection direction, int endpoint_index) {
  MODULE_TRACE(kTraceEndpointCreation) << "TRACE_MESSAGE:QuicEngine  createClientEndPoint";
  return client_ep_->createEndpoint(connection_id, self_address, peer_address, direction,
                                    endpoint_index);
}

int QuicEngine::clientConnectRemote(uint64_t connection_id, const QC_CONNECTION_PARAM& param) {
  return client_ep_->connect(connection_id, param);
}

bool QuicEngine::GetEndPointAddrById(uint64_t connection_id, net::IPEndPoint* self_address,
                                     net::IPEndPoint* peer_address) const {
  return client_ep_->GetEndPointAddrById(connection_id, self_address, peer_address);
}

int QuicEngine::clientSendRefreshJWTReq(uint64_t connection_id, uint32_t host_id,
                                        const std::string& token) {
  return client_ep_->SendRefreshJWTReq(connection_id, host_id, token);
}

kry::DatabaseServiceIf* QuicEngine::db() const {
  CHECK(db_);
  return db_;
}
