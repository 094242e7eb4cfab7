#include "common/TeskQuicSubSytem/TeskQuicClientEndPoint/tesk_quic_client_endpoint.h"

#include "common/SharedOutInterface/tesk_base_network_layer.h"
#include "common/SharedOutInterface/tesk_low_socket_port_interface.h"
#include "common/TeskEpollSubSystem/epoll_socket_low_port.h"
#include "common/TeskEpollSubSystem/qc_epoll.h"
#include "common/TeskQuicSubSytem/TeskEpollProxy/tesk_epoll_proxy.h"
#include "common/TeskQuicSubSytem/TeskQuicClientEndPoint/tesk_quic_client_internal.h"
#include "common/TeskQuicSubSytem/module_trace.h"
#include "common/TeskQuicSubSytem/quic_engine.h"
#include "common/TeskQuicSubSytem/tesk_quic_socket_system.h"

using base::Hex;

namespace {

// The layer-1 port has no other.
constexpr int kInterfaceIndex = 0;

}  // namespace

TeskQuicClientEndPoint::~TeskQuicClientEndPoint() = default;

// The table.

uint64_t TeskQuicClientEndPoint::createEndpoint(uint64_t connection_id,
                                                const net::IPEndPoint& self_address,
                                                const net::IPEndPoint& peer_address,
                                                UniqueFdDirection direction, int endpoint_index) {
  TeskEpollProxy* const proxy = quic_engine_->epoll_proxy();
  const int fd = proxy->CreateUdpSocket(endpoint_index, direction);
  if (fd < 1) {
    LOG(INFO) << "TeskQuicClientEndPoint create udp socket error " << self_address.ToString();
    return 0;
  }
  LOG(INFO) << "TeskQuicClientEndPoint::createEndpoint fd= " << fd
            << " layer: " << quic_engine_->getLayer() << " endpoint_index: " << endpoint_index
            << " on " << quic_engine_->WorkModeName();
  if (GetEndPointAddrById(connection_id, nullptr, nullptr)) {
    CHECK(0 && "conneciont id exist and not be removed");
  }

  const auto client = std::make_shared<TeskQuicClient>(connection_id, fd, this);
  uint16_t port = 0;
  if (proxy->bindLocalAddr(fd, client.get(), self_address, port) != 0) {
    LOG(INFO) << "TeskQuicClientEndPoint bind local addr error " << self_address.ToString();
    proxy->CloseEndpoint(fd);
    return 0;
  }
  const net::IPEndPoint local_address(self_address.address(), port);
  // Elsewhere the socket has one client, which gets every datagram.
  if (quic_engine_->WorkMode() == APP_CLIENT_MODE || quic_engine_->getLayer() == TESK_LAYER_2) {
    quic_engine_->low_socket_port()->bind_fd_ConnectionID(fd, connection_id, &local_address);
  }
  client->SetSelfAddr(local_address);
  client->SetEndPointIndex(endpoint_index);
  {
    std::lock_guard lock(mutex_);
    client_map_.emplace(connection_id, client);
  }
  client->SendEventCreateQuicConnection(local_address, peer_address, fd, false);
  MODULE_TRACE(kTraceClientEndpoint) << "createEndpoint ok,ret id " << connection_id;
  return connection_id;
}

std::shared_ptr<TeskQuicClient> TeskQuicClientEndPoint::GetClientByConnectionId(
    uint64_t connection_id) const {
  std::lock_guard lock(mutex_);
  const auto found = client_map_.find(connection_id);
  return found == client_map_.end() ? nullptr : found->second;
}

bool TeskQuicClientEndPoint::GetEndPointAddrById(uint64_t connection_id,
                                                 net::IPEndPoint* self_address,
                                                 net::IPEndPoint* /*peer_address*/) const {
  const auto client = GetClientByConnectionId(connection_id);
  if (client && self_address) *self_address = client->GetSelfAddr();
  return client != nullptr;
}

base::MessageLoop* TeskQuicClientEndPoint::GetMessageLoopByConnectionId(
    uint64_t connection_id) const {
  const auto client = GetClientByConnectionId(connection_id);
  return client ? client->GetMessageLoopByQuicFd() : nullptr;
}

void TeskQuicClientEndPoint::RemoveClient(uint64_t connection_id) {
  const auto client = GetClientByConnectionId(connection_id);
  if (!client) return;
  LOG(INFO) << "TeskQuicClientEndPoint::RemoveClient connection_id = 0x" << Hex{connection_id};
  // First, so that the id is not free while the client still uses the id's node.
  client->Shutdown();
  std::lock_guard lock(mutex_);
  client_map_.erase(connection_id);
}

void TeskQuicClientEndPoint::CheckRunOnKryThread() const {
  const base::MessageLoop* const pKryLoop =
      quic_engine_->GetTeskBaseNetworkLayer()->GetKryEngineRunTime();
  if (pKryLoop) CHECK(pKryLoop == base::MessageLoop::current());
}

// Requests.

int TeskQuicClientEndPoint::connect(uint64_t connection_id, const QC_CONNECTION_PARAM& param) {
  const auto client = GetClientByConnectionId(connection_id);
  if (!client) {
    LOG(ERROR) << "TeskQuicClientEndPoint::connect connection id error";
    return kQcNoSuchConnection;
  }
  LOG(INFO) << " TeskQuicClientEndPoint: begin connect connection_id = 0x" << Hex{connection_id}
            << " , fd: 0x" << std::hex << client->GetSocketFd();
  client->SendEventConnectionRequest(param);
  return kQcNoError;
}

void TeskQuicClientEndPoint::SendDeleteClientRequest(uint64_t connection_id, QC_ERROR_TYPE cause) {
  const auto client = GetClientByConnectionId(connection_id);
  if (!client) return;
  LOG(INFO) << "TeskQuicClientEndPoint::SendDeleteClientRequest connection_id = 0x"
            << Hex{connection_id};
  client->Post(FROM_HERE, [target = client.get(), cause] { target->SendDeleteRequest(cause); });
}

int TeskQuicClientEndPoint::SendRefreshJWTReq(uint64_t connection_id, uint32_t host_id,
                                              const std::string& token) {
  const auto client = GetClientByConnectionId(connection_id);
  if (!client) return kQcNoSuchConnection;
  LOG(INFO) << "TeskQuicClientEndPoint::SendRefreshJWTReq connection_id = 0x" << Hex{connection_id};
  client->Post(FROM_HERE, [target = client.get(), host_id, token] {
    target->SendRefreshJWTReq(host_id, token);
  });
  return kQcNoError;
}

void TeskQuicClientEndPoint::SendL1ConnectionClose(uint64_t connection_id) {
  const auto client = GetClientByConnectionId(connection_id);
  if (!client) return;
  LOG(INFO) << "TeskQuicClientEndPoint::SendL1ConnectionClose connection_id = 0x"
            << Hex{connection_id};
  client->Post(FROM_HERE, [target = client.get()] { target->SendConnectionClose(); });
}

void TeskQuicClientEndPoint::HandleScreenStateChanged(uint64_t connection_id,
                                                      kry::RadioManager::ScreenState state) {
  if (const auto client = GetClientByConnectionId(connection_id)) {
    client->HandleScreenStateChanged(state);
  }
}

void TeskQuicClientEndPoint::RestartLayerOneByPassMode(uint64_t connection_id, bool force) {
  const auto client = GetClientByConnectionId(connection_id);
  if (client && (force || client->InByPassMode())) client->RestartLayerOneByPassMode();
}

// Reports.

void TeskQuicClientEndPoint::onEvtConnected(uint64_t connection_id, uint32_t host_id, int fd,
                                            int connection_type, bool success, uint32_t cause) {
  LOG(INFO) << "TeskQuicClientEndPoint::onEvtConnected connection_id = 0x" << Hex{connection_id}
            << " host_id: 0x" << Hex{host_id};
  quic_engine_->GetTeskBaseNetworkLayer()->OnConnectionResultNotify(
      connection_id, host_id, connection_type, fd, success, static_cast<int>(cause));
}

void TeskQuicClientEndPoint::onEvtClosed(uint64_t connection_id, uint32_t reason, int /*fd*/,
                                         uint32_t host_id) {
  LOG(INFO) << "TeskQuicClientEndPoint::onEvtClosed connection_id = 0x" << Hex{connection_id}
            << " host_id: 0x" << Hex{host_id};
  // Only the client knows whether its descriptor is still open.
  const auto client = GetClientByConnectionId(connection_id);
  if (client) client->CloseDescriptor();
  quic_engine_->GetTeskBaseNetworkLayer()->OnConnectionClosedNotify(connection_id, host_id,
                                                                    static_cast<int>(reason));
  // Bound to this client, so that a second closure cannot remove a successor with the same id.
  if (client && reason >= net::QUIC_LAST_ERROR) {
    client->Post(FROM_HERE, [this, connection_id] { RemoveClient(connection_id); });
  }
}

// Resets.

bool TeskQuicClientEndPoint::resetClient(uint64_t connection_id,
                                         const net::IPEndPoint& self_address,
                                         const net::IPEndPoint& peer_address) {
  const auto client = GetClientByConnectionId(connection_id);
  if (!client) {
    LOG(INFO) << "TeskQuicClientEndPoint::resetClient, can't find client, reset connection_id = 0x"
              << Hex{connection_id};
    return false;
  }
  resetClient(client.get(), self_address, peer_address);
  return true;
}

bool TeskQuicClientEndPoint::resetClient(TeskQuicClient* client,
                                         const net::IPEndPoint& self_address,
                                         const net::IPEndPoint& peer_address) {
  LOG(INFO) << "TeskQuicClientEndPoint::resetClient begin";
  return ResetOnNewSocket(kResetProtocolAndUdp, client, self_address, peer_address);
}

bool TeskQuicClientEndPoint::ResetProtocol(uint64_t connection_id, int, const net::IPEndPoint&,
                                           const net::IPEndPoint& peer_address) {
  const auto client = GetClientByConnectionId(connection_id);
  if (!client) {
    LOG(INFO) << "TeskQuicClientEndPoint::ResetProtocolOnly, can't find client, reset procedure is "
                 "broken!";
    return false;
  }
  client->SendEventResetQuicConnection(kResetProtocol, client->GetSelfAddr(), peer_address,
                                       client->GetSocketFd());
  LOG(INFO) << "TeskQuicClientEndPoint::ResetProtocol, reset finished connection_id = 0x"
            << Hex{connection_id};
  return true;
}

bool TeskQuicClientEndPoint::ResetClientUdp(uint64_t connection_id, int,
                                            const net::IPEndPoint& self_address,
                                            const net::IPEndPoint& peer_address) {
  LOG(INFO) << "TeskQuicClientEndPoint::resetClient begin connection_id = 0x" << Hex{connection_id};
  const auto client = GetClientByConnectionId(connection_id);
  if (!client) {
    LOG(INFO)
        << "TeskQuicClientEndPoint::ResetClientUdp, can't find client, reset connection_id = 0x"
        << Hex{connection_id};
    return false;
  }
  return ResetOnNewSocket(kResetUdp, client.get(), self_address, peer_address);
}

bool TeskQuicClientEndPoint::ResetOnNewSocket(CLIENT_RESET_TYPE type, TeskQuicClient* client,
                                              const net::IPEndPoint& self_address,
                                              const net::IPEndPoint& peer_address) {
  uint16_t port = 0;
  int fd = 0;
  if (!HandleResetUdp(client, self_address, port, fd)) {
    LOG(INFO) << "TeskQuicClientEndPoint::ResetClientUdp error, reset connection_id = 0x"
              << Hex{client->connection_id()};
    return false;
  }
  client->SendEventResetQuicConnection(type, net::IPEndPoint(self_address.address(), port),
                                       peer_address, fd);
  LOG(INFO) << "TeskQuicClientEndPoint::resetClient end";
  return true;
}

bool TeskQuicClientEndPoint::HandleResetUdp(TeskQuicClient* client,
                                            const net::IPEndPoint& self_address, uint16_t& port,
                                            int& fd) {
  const base::MessageLoop* const pCurrent = base::MessageLoop::current();
  base::MessageLoop* const pClientSelf = QuicThreadPoolGetMessageLoop(client->GetSocketFd());
  CHECK(pCurrent != pClientSelf);

  kry::semaphore done;
  pClientSelf->PostTask(FROM_HERE, [&] {
    HandleResetUdpOnProtocolThread(client, self_address, port, fd);
    done.signal();
  });
  done.wait();
  return fd != 0;
}

void TeskQuicClientEndPoint::HandleResetUdpOnProtocolThread(TeskQuicClient* client,
                                                            const net::IPEndPoint& self_address,
                                                            uint16_t& port, int& fd) {
  CHECK(quic_engine_->getLayer() == TESK_LAYER_1);
  if (!CanReplaceSocket(*client)) {
    LOG(INFO) << "TeskQuicClientEndPoint create new socket error " << self_address.ToString();
    return;
  }
  client->OnEvtUdpSocketDown();
  const int old_fd = client->GetSocketFd();
  client->CloseDescriptor();

  const int new_fd = quic_engine_->container()->EpollSocketPort()->CreateUdpSocketOnThread(
      kInterfaceIndex, old_fd);
  LOG(INFO) << "TeskQuicClientEndPoint::resetClient sockfd: old_fd=" << old_fd
            << " new fd=" << new_fd;
  if (new_fd < 1) {
    LOG(INFO) << "TeskQuicClientEndPoint create new socket error " << self_address.ToString();
    return;
  }
  CHECK(base::MessageLoop::current() == QuicThreadPoolGetMessageLoop(new_fd));
  client->AdoptDescriptor(new_fd);
  fd = new_fd;

  const int result = quic_engine_->epoll_proxy()->bindLocalAddr(new_fd, client, self_address, port);
  LOG(INFO) << "TeskQuicClientEndPoint::resetClient new_fd: " << new_fd;
  if (result != 0) {
    LOG(INFO) << "TeskQuicClientEndPoint bind local addr error " << self_address.ToString();
    port = 0;
  }
}

// The port has one real socket. A client may replace it when that is its own, or when both are
// gone.
bool TeskQuicClientEndPoint::CanReplaceSocket(const TeskQuicClient& client) const {
  if (client.is_shut_down() || quic_engine_->WorkMode() != UE_CLIENT_MODE) return false;
  return quic_engine_->container()->EpollSocketPort()->real_fd(kInterfaceIndex) == client.open_fd();
}
