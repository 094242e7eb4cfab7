/*
 * Creates sockets and keeps the tables that lead from local ports and connection streams to
 * descriptors, which the agent resolves to sockets. A new socket gets its descriptor, then its
 * settings, and is entered in the agent's table last. Binding claims a port, and a datagram bind
 * or a new listener then offers the records that wait for that port. Ports, streams and hosts each
 * have a lock of their own, and removal takes the first two in turn, not nested. Selects are
 * passed on to a helper.
 */
#include "common/appSocket/manager/lumo_socket_manager.h"

#include <limits>
#include <utility>

#include "common/SharedOutInterface/host_id.h"
#include "common/SharedOutInterface/socket_log.h"
#include "common/TeskQuicSubSytem/lumosocket/lumo_socket_base.h"
#include "common/appSocket/agent/lumo_socket_agent.h"
#include "common/appSocket/buffer/lumo_socket_buffer_scheduler.h"
#include "common/appSocket/poll/lumo_socket_select_helper.h"
#include "common/appSocket/socket/lumo_base_socket.h"
#include "common/appSocket/socket/socket_factory.h"
#include "include/orvel/semaphore.h"

namespace {

LumoSocketAgent& Agent() { return *LumoSocketAgent::GetInstance(); }

// Stores the error on the socket and yields -1, so that a failing bind can end in one return
// statement.
int Refuse(LumoBaseSocket& socket, int error) {
  socket.SetSocketErrorInfor(error);
  return -1;
}

void ErasePortOf(int fd, uint16_t port, std::unordered_map<uint16_t, int>& table) {
  const auto found = table.find(port);
  // The port may have passed to another socket. If fd 7 is removed while the table maps port 80 to
  // fd 9, the entry stays.
  if (found != table.end() && found->second == fd) table.erase(found);
}

}  // namespace

LumoSocketManager::LumoSocketManager(std::string port_name, lumoSocketBase* registry)
    : port_name_(std::move(port_name)),
      lumo_socket_base_(registry),
      buffer_scheduler_(std::make_unique<LumoSocketBufferScheduler>()),
      buffer_pool_(buffer_scheduler_->GetSocketBufferPool()),
      select_helper_(std::make_unique<LumoSocketSelectHelper>(this)) {
  // Comes last, when the members are built, since the registry may use the manager from here on.
  // `registry` must not be null.
  registry->SetSocketManager(this);
}

LumoSocketManager::~LumoSocketManager() {
  for (const auto& [port, fd] : host_port_infor_map_) {
    const auto socket = GetSocketInfor(fd);
    if (!socket) continue;
    // The sockets are shared and may outlive the manager, so those found through the port table
    // lose their pointers to it and to their node.
    socket->SetSocketManager(nullptr);
    socket->SetLumoNode(nullptr);
    SOCKET_LOG_ERROR(fd) << "clear socket recoreds for lumo_socket_manager_ and lumo_socket_node_";
  }
}

// Creation.

std::shared_ptr<LumoBaseSocket> LumoSocketManager::CreateSocketObject(int domain, int type,
                                                                      int protocol) {
  std::shared_ptr<LumoBaseSocket> socket = MakeSocket(this, domain, type, protocol);
  // Ends the process when MakeSocket returns nothing, which is why innerCreateSocket uses the
  // result without a test.
  if (!socket) CHECK(0 && "LumoSocketManager::innerCreateSocket, ERROR, invalid socket type");
  return socket;
}

std::shared_ptr<LumoBaseSocket> LumoSocketManager::innerCreateSocket(int fd, int domain, int type,
                                                                     int protocol) {
  std::shared_ptr<LumoBaseSocket> socket = CreateSocketObject(domain, type, protocol);
  socket->SetSocketFd(fd);
  SOCKET_LOG_DEBUG(fd) << "new socket obj: " << socket;
  SetSocketInfo(*socket);
  return socket;
}

int LumoSocketManager::CreateSocket(int domain, int type, int protocol) {
  const int fd = Agent().AllocateSocketFd();
  if (fd < 0) {
    SOCKET_LOG_ERROR(fd) << "failed to allocated fd, global_fd=" << fd;
    return -1;
  }
  // The socket already has its descriptor, manager and status here, so a thread that looks it up
  // does not meet a half-made one.
  Agent().AddSocketObj(innerCreateSocket(fd, domain, type, protocol));
  SOCKET_LOG_DEBUG(fd) << "port_name_=" << port_name_;
  return fd;
}

std::shared_ptr<LumoBaseSocket> LumoSocketManager::CreateSocket(int fd, int domain, int type,
                                                                int protocol) {
  SOCKET_LOG_DEBUG(fd) << "port_name_=" << port_name_ << " and return fd=" << fd;
  return innerCreateSocket(fd, domain, type, protocol);
}

PeerDescriptor LumoSocketManager::TakePeerDescriptor(uint64_t connection_id) {
  return Agent().AllocatePeerSocketFd({this, connection_id, PeerOf(connection_id)});
}

// An app server's connections come from devices, each connection id carrying its device's host id,
// which the front gateway has checked. A device's own connection ids all carry its own host id, so
// there each connection leads to a peer of its own.
uint64_t LumoSocketManager::PeerOf(uint64_t connection_id) const {
  const bool from_devices = lumo_socket_base_ && lumo_socket_base_->getMode() == APP_CLIENT_MODE;
  // In APP_CLIENT_MODE two connections with the same host id give one peer, so opening more
  // connections does not bring a device a larger share. Otherwise, or without a registry,
  // connections 5 and 6 count as two peers.
  return from_devices ? HostIdInConnectionId(connection_id) : connection_id;
}

size_t LumoSocketManager::PeerDescriptorCount(uint64_t connection_id) const {
  return Agent().peer_descriptor_count({this, connection_id});
}

std::shared_ptr<LumoBaseSocket> LumoSocketManager::CloneSocket(const LumoBaseSocket* listener,
                                                               int fd) {
  if (fd < 0) {
    SOCKET_LOG_DEBUG(fd) << "failed to allocate fd, global_fd=" << fd;
    return nullptr;
  }
  // Only the domain and the options come from the listener; the type is fixed to a stream. The
  // local address is not set here, and the port table is not touched.
  auto socket = innerCreateSocket(fd, listener->GetDomain(), SOCK_STREAM, 0);
  socket->SetSocketOption(listener->GetSocketOption());
  SOCKET_LOG_DEBUG(fd) << "port_name_=" << port_name_;
  return socket;
}

void LumoSocketManager::SetSocketInfo(LumoBaseSocket& socket) {
  socket.SetSocketManager(this);
  // Read afresh at each call. BindPort calls this again, so a socket made before the first
  // AddHostIp still learns of the host table when it binds.
  socket.SetHostAddrFlag(host_addr_flag_);
  socket.SetSocketStatusUnlessClosing(SOCKET_CREATED);
}

// Ports.

int LumoSocketManager::Bind(const std::shared_ptr<LumoBaseSocket>& socket, const sockaddr* address,
                            socklen_t length) {
  if (BindPort(*socket, address, length) != 0) return -1;
  // BindPort has released port_lock_ by now. The port is read back from the socket because the
  // caller may have asked for port 0 and been given another. Stream sockets wait for
  // AddListenSocketMap instead, since a bind alone does not make them listeners.
  if (socket->IsUdpSocket()) OfferWaitingFor(socket->GetLocalAddress().port());
  return 0;
}

int LumoSocketManager::BindPort(LumoBaseSocket& socket, const sockaddr* address, socklen_t length) {
  const int fd = socket.GetSocketFd();
  // Held throughout, so that of two binds of one socket the second sees the first.
  kry::StackLock lock(port_lock_);
  if (socket.CheckLocalAddressInitialized()) {
    SOCKET_LOG_ERROR(fd) << "ERROR, local address is already bound,  local_addr="
                         << socket.GetLocalAddress().ToString();
    return Refuse(socket, EINVAL);
  }
  SetSocketInfo(socket);
  net::IPEndPoint wanted;
  if (!wanted.FromSockAddr(address, length)) {
    SOCKET_LOG_ERROR(fd) << "address error";
    return Refuse(socket, EINVAL);
  }
  const uint16_t port = wanted.port() != 0 ? wanted.port() : GetFreeLocalPort();
  // Tests and claims the port in one step. If fd 5 holds port 80, a bind by fd 9 inserts nothing,
  // leaves the entry at 5 and fails with EADDRINUSE. Stream and datagram sockets share this table,
  // so a port has one owner whatever its type. A port of 0 means that none was free, and is
  // refused before it can enter the table.
  if (port == 0 || !host_port_infor_map_.try_emplace(port, fd).second) {
    SOCKET_LOG_INFO(fd) << "port " << port << " has allocated ,check REUSE setting";
    return Refuse(socket, EADDRINUSE);
  }
  SOCKET_LOG_DEBUG(fd) << "add fd to host_port_infor_map_, port=" << port << ", fd=" << fd;
  // Keeps the address that was asked for but stores the port that was granted. From here on a
  // second bind of the socket is refused.
  socket.SetLocalAddress({wanted.address(), port});
  SOCKET_LOG_DEBUG(fd) << "on local addr: " << socket.GetLocalAddress().ToString();
  return 0;
}

uint16_t LumoSocketManager::GetFreeLocalPort() {
  // There are 65535 ports besides 0, and 0 does not enter the table. With that many entries the
  // loop below would never end.
  if (host_port_infor_map_.size() >= std::numeric_limits<uint16_t>::max()) return 0;
  do {
    // The search goes on from the last port given, so a port just released is not handed out again
    // at once. The first result is 2 if it is free; after 65535 the counter wraps to 0, which is
    // skipped, and goes on at 1.
    ++last_local_port_;
  } while (last_local_port_ == 0 || host_port_infor_map_.contains(last_local_port_));
  SOCKET_LOG_DEBUG(0) << "for tcp:  return port:" << last_local_port_;
  return last_local_port_;
}

void LumoSocketManager::AddListenSocketMap(uint16_t port, int fd) {
  {
    kry::StackLock lock(stream_table_lock_);
    // A second listener on the port replaces the first. The entry is made before the offer, so
    // that the waiting connects can find it, and the lock is released first.
    listen_table_[port] = fd;
  }
  OfferWaitingFor(port);
}

void LumoSocketManager::RemoveSocketByPort(int fd, uint16_t port) {
  {
    kry::StackLock lock(stream_table_lock_);
    // The listener goes before the port is freed, so that whoever binds the port next does not
    // start beside the old one.
    ErasePortOf(fd, port, listen_table_);
  }
  kry::StackLock lock(port_lock_);
  ErasePortOf(fd, port, host_port_infor_map_);
}

void LumoSocketManager::RemoveSocket(const std::shared_ptr<LumoBaseSocket>& socket) {
  const int fd = socket->GetSocketFd();
  // The keys are read from the socket itself, so it must still have its descriptor, connection,
  // stream and local address when it is removed.
  RemoveConnectionSocketInfoMap(fd, socket->GetQuicConnectionId(), socket->GetStreamId());
  RemoveSocketByPort(fd, socket->GetLocalAddress().port());
}

// Lookups. Each resolves the descriptor under its table's lock: a socket leaves these tables before
// its descriptor can be reused.

std::shared_ptr<LumoBaseSocket> LumoSocketManager::GetSocketInfor(int fd) const {
  auto socket = Agent().GetSocketObj(fd);
  if (!socket) SOCKET_LOG_ERROR(fd) << "Warning, socket is not available";
  return socket;
}

std::shared_ptr<LumoBaseSocket> LumoSocketManager::GetSocketInforByPort(uint16_t port) const {
  kry::StackLock lock(port_lock_);
  const auto found = host_port_infor_map_.find(port);
  // The result can be empty in two ways: the port has no entry, which is logged below, or its
  // descriptor has no socket, which GetSocketInfor logs.
  if (found != host_port_infor_map_.end()) return GetSocketInfor(found->second);
  SOCKET_LOG_ERROR(0) << "no socket available port=" << port;
  return nullptr;
}

std::shared_ptr<LumoBaseSocket> LumoSocketManager::GetLumoBaseSocket(uint64_t connection_id,
                                                                     uint32_t stream_id) const {
  kry::StackLock lock(stream_table_lock_);
  // The key needs both ids, since stream ids repeat between connections: stream 5 of connection 1
  // and stream 5 of connection 2 are separate entries.
  const auto found = stream_table_.find({connection_id, stream_id});
  if (found != stream_table_.end()) return GetSocketInfor(found->second);
  SOCKET_LOG_INFO(0) << "not found streamID " << stream_id << " on connection " << connection_id;
  return nullptr;
}

// Hosts.

void LumoSocketManager::AddHostIp(uint32_t host_id, const net::IPEndPoint& address) {
  SOCKET_LOG_INFO(0) << "L2remote: " << host_id << " hostIp: " << address.ToString();
  kry::StackLock lock(host_lock_);
  host_table_[host_id] = address;
  // Atomic because SetSocketInfo reads it without host_lock_. A later call for the same host
  // replaces the address.
  host_addr_flag_ = true;
}

bool LumoSocketManager::GetHostIp(uint32_t host_id, net::IPEndPoint& address) const {
  kry::StackLock lock(host_lock_);
  const auto found = host_table_.find(host_id);
  // On failure `address` keeps what the caller had in it.
  if (found == host_table_.end()) return false;
  address = found->second;
  return true;
}

// Waiting.

void LumoSocketManager::SocketCallback(int fd, const base::Closure& work, kry::semaphore* done) {
  // The pointer lives until `work` has returned, so a close on another thread cannot destroy the
  // socket while it runs.
  if (const auto socket = GetSocketInfor(fd)) return work.Run();
  // Without a socket `work` does not run, and a thread waiting on `done` would hang if it were not
  // signalled here.
  if (done) done->signal();
}

int LumoSocketManager::DoSelect(int nfds, SELECT_PARAM* param) {
  return select_helper_->DoSelect(nfds, param);
}

int LumoSocketManager::DoSelectCancel(int fd, base::MessageLoop* loop) {
  return select_helper_->DoSelectCancel(fd, loop);
}
