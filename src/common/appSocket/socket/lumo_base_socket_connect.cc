#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <optional>

#include "base/message_loop/message_loop.h"
#include "common/SharedOutInterface/app_socket_connect_info.h"
#include "common/SharedOutInterface/host_id.h"
#include "common/SharedOutInterface/socket_log.h"
#include "common/TeskQuicSubSytem/lumosocket/channels/l2_control_stream_socket.h"
#include "common/TeskQuicSubSytem/lumosocket/channels/tesk_l2_socket_driver.h"
#include "common/TeskQuicSubSytem/lumosocket/lumo_socket_base.h"
#include "common/TeskQuicSubSytem/lumosocket/lumo_socket_node.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_data_stream.h"
#include "common/appSocket/manager/lumo_socket_manager.h"
#include "common/appSocket/socket/lumo_base_socket.h"
#include "common/appSocket/socket/socket_address.h"

namespace {

uint32_t ProtocolOf(const LumoBaseSocket& socket) {
  return socket.IsTcpSocket() ? net::kByteStreamProtocol : net::kDatagramProtocol;
}

// An IPv4 address read as a host id.
std::optional<uint32_t> HostIdOf(const net::IPEndPoint& endpoint) {
  sockaddr_in address{};
  socklen_t length = 0;
  if (!WriteSocketAddress(endpoint, reinterpret_cast<sockaddr*>(&address), &length)) {
    return std::nullopt;
  }
  return ntohl(address.sin_addr.s_addr);
}

}  // namespace

int LumoBaseSocket::Connect(const sockaddr* address, socklen_t length) {
  SOCKET_LOG_DEBUG(socket_fd_) << "start";
  const auto fail = [this](int error, const char* reason) {
    SetSocketErrorInfor(error);
    SOCKET_LOG_LINE(true, "Error", socket_fd_, "Connect") << reason;
    return -1;
  };
  if (!local_addr_initialized_) {
    return fail(EINVAL, "failed because of local host address not bind");
  }
  net::IPEndPoint remote;
  if (!address || !remote.FromSockAddr(address, length) ||
      remote.GetFamily() != net::ADDRESS_FAMILY_IPV4) {
    return fail(EINVAL, "failed because of addr error");
  }
  // A second stream would get the bytes that are still buffered for the first.
  if (quic_stream_id_ != 0 || connect_claimed_.exchange(true)) {
    return fail(EISCONN, "failed because the socket already has a stream");
  }
  SetRemoteAddress(remote);

  bool connected = false;
  lumoSocketNode* node = FindNode(GetLocalAddress(), remote);
  if (base::MessageLoop* loop = node ? node->GetProtocolRunTime() : nullptr) {
    RunOnLoopAndWait(FROM_HERE, loop, [&] { connected = ConnectOnLoop(node, remote); });
  }
  if (connected) return 0;
  connect_claimed_ = false;
  return fail(ENETUNREACH, "create stream ERROR, errno = ENETUNREACH");
}

// One task, so that no event of the new stream can come before the socket is ready for it.
bool LumoBaseSocket::ConnectOnLoop(lumoSocketNode* node, const net::IPEndPoint& remote) {
  if (IsClosingOrTimeWait()) return false;
  // A reconnect may have moved the node to another thread.
  if (node->GetProtocolRunTime() != base::MessageLoop::current()) return false;
  runtime_thread_ = base::MessageLoop::current();
  net::TeskQuicDataStream* stream = CreateSocketStream(node);
  if (!stream) return false;

  LumoSocketManager* manager = lumo_socket_manager_;
  const StreamKey key = GetStreamMapKey();
  manager->OnSocketConnect(socket_fd_);
  if (SendConnectRequestInfo(node, remote, GetLocalAddress(), key)) {
    if (SetSocketStatusUnlessClosing(SOCKET_CONNECTED)) UpdateSocketCanWriteEvt(true);
    // A close that began before there was a stream would leave this one open.
    if (!closed_by_application_) return true;
  }

  // Detached first, so that the socket stays as it was and can try again.
  manager->RemoveConnectionSocketInfoMap(socket_fd_, key.connection_id, key.stream_id);
  stream->setDelegateData({});
  SetStream(0, 0);
  SetStreamMapKey({});
  node->getL2SocketDriver()->closeStream(key.stream_id);
  return false;
}

lumoSocketNode* LumoBaseSocket::FindNode(const net::IPEndPoint& local,
                                         const net::IPEndPoint& remote) const {
  lumoSocketNode* node = RouteFor(local, remote);
  if (!node) SOCKET_LOG_ERROR(socket_fd_) << "warning: failed to get lumo_socket_node_ ";
  return node;
}

lumoSocketNode* LumoBaseSocket::RouteFor(const net::IPEndPoint& local,
                                         const net::IPEndPoint& remote) const {
  net::IPEndPoint host;
  const bool translate = host_addr_flag_;
  const bool routed = !translate || GetHostIp(remote, host);
  if (translate) SOCKET_LOG_INFO(socket_fd_) << "host is " << host.ToString();
  SOCKET_LOG_DEBUG(socket_fd_) << "self_= " << local.ToString() << ", hostIp_ =" << host.ToString();

  const LumoSocketManager* manager = lumo_socket_manager_;
  if (!routed || !manager) return nullptr;
  return manager->GetLumoSocketBase()->getLumoSocketNodebySelfAddr(translate ? host : local);
}

// A proxy socket routes by its proxy server, and a process without a host table (an app server)
// has no route of its own to a new remote. Then the remote's host decides: through the table, or,
// without one, as the host at the far end of the connection, the upper half of its id, to which the
// gateways take what is sent on it. A device's own connections carry its own id there.
bool LumoBaseSocket::RoutesThrough(const net::IPEndPoint& remote,
                                   const lumoSocketNode& node) const {
  if (const lumoSocketNode* route = RouteFor(GetLocalAddress(), remote)) return route == &node;
  const LumoSocketManager* manager = lumo_socket_manager_;
  const std::optional<uint32_t> host_id = HostIdOf(remote);
  if (!manager || !host_id) return false;
  if (net::IPEndPoint host; manager->GetHostIp(*host_id, host)) {
    return manager->GetLumoSocketBase()->getLumoSocketNodebySelfAddr(host) == &node;
  }
  if (manager->has_host_table()) return false;
  return *host_id == HostIdInConnectionId(node.getQuicConnectionId());
}

// A proxy target beyond the overlay is what the proxy is there to reach. A proxy socket reports the
// target as the source, though, so one that a host of the overlay answers for is held to the rule
// of the source: else a peer could have its datagrams taken for that host's. Any other socket
// reports no target.
bool LumoBaseSocket::MaySpeakFor(const AppSocketConnectInfo& record,
                                 const lumoSocketNode& node) const {
  if (!RoutesThrough(record.source, node)) return false;
  if (!IsOrvelProxySocket()) return true;
  const std::optional<uint32_t> target = HostIdOf(record.proxy);
  const bool names_target = target && *target != 0;
  return !names_target || !IsOverlayHost(*target) || RoutesThrough(record.proxy, node);
}

// Nothing in an address tells a host id from a host beyond the overlay, so without a host table the
// hosts are those that have a connection here at the time.
bool LumoBaseSocket::IsOverlayHost(uint32_t host_id) const {
  const LumoSocketManager* manager = lumo_socket_manager_;
  if (!manager) return false;
  if (net::IPEndPoint host; manager->GetHostIp(host_id, host)) return true;
  return !manager->has_host_table() && manager->GetLumoSocketBase()->HasConnectionOfHost(host_id);
}

bool LumoBaseSocket::GetHostIp(const net::IPEndPoint& remote, net::IPEndPoint& host) const {
  const std::optional<net::IPEndPoint> target =
      IsOrvelProxySocket() ? GetProxyServerAddr() : remote;
  const LumoSocketManager* manager = lumo_socket_manager_;
  if (!target || !manager) return false;
  SOCKET_LOG_DEBUG(socket_fd_) << (IsOrvelProxySocket() ? " proxy_server_addr_:" : " remote_addr:")
                               << target->ToString();
  sockaddr_in address{};
  socklen_t length = 0;
  return WriteSocketAddress(*target, reinterpret_cast<sockaddr*>(&address), &length) &&
         manager->GetHostIp(ntohl(address.sin_addr.s_addr), host);
}

net::TeskQuicDataStream* LumoBaseSocket::CreateSocketStream(lumoSocketNode* node) {
  TeskL2SocketDriver* driver = node->getL2SocketDriver();
  net::TeskQuicDataStream* stream = driver ? driver->createStream() : nullptr;
  if (!stream) return nullptr;
  const StreamKey key{stream->connection_id(), stream->id()};
  lumo_socket_node_ = node;
  SetStream(key.connection_id, key.stream_id);
  SetStreamMapKey(key);
  AttachToStream(stream, node);
  stream->setProtocolType(ProtocolOf(*this));
  return stream;
}

bool LumoBaseSocket::SendConnectRequestInfo(lumoSocketNode* node, const net::IPEndPoint& remote,
                                            const net::IPEndPoint& local, StreamKey stream) {
  AppSocketConnectInfo record;
  record.protocol = ProtocolOf(*this);
  record.connection_id = stream.connection_id;
  record.stream_id = stream.stream_id;
  record.source = local;
  record.destination = remote;
  if (const auto server = IsOrvelProxySocket() ? GetProxyServerAddr() : std::nullopt) {
    record.destination = *server;
    record.proxy = remote;
  }
  SOCKET_LOG_INFO(socket_fd_) << "info: (" << record.to_string() << ")";
  L2ControlStreamSocket* channel = node->getL2ControlStreamSocket();
  return channel && channel->write(record) > 0;
}
