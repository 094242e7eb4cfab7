#include "common/appSocket/socket/lumo_base_socket.h"

#include <string>
#include <utility>

#include "base/message_loop/message_loop.h"
#include "common/SharedOutInterface/socket_log.h"
#include "common/TeskQuicSubSytem/lumosocket/channels/tesk_l2_socket_driver.h"
#include "common/TeskQuicSubSytem/lumosocket/lumo_socket_base.h"
#include "common/TeskQuicSubSytem/lumosocket/lumo_socket_node.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_data_stream.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_session.h"
#include "common/appSocket/agent/lumo_socket_agent.h"
#include "common/appSocket/agent/run_and_wait.h"
#include "common/appSocket/buffer/lumo_socket_buffer_pool.h"
#include "common/appSocket/manager/lumo_socket_manager.h"

LumoBaseSocket::LumoBaseSocket(LumoSocketManager* manager, int domain, int type, int protocol)
    : SocketBaseObject(domain, type, protocol) {
  if (!manager) return;
  if (IsTcpSocket()) SOCKET_LOG_ONCE_DEBUG(0) << "LumoBaseSocket, lumo_socket_manager_=" << manager;
  SetSocketManager(manager);
}

LumoBaseSocket::~LumoBaseSocket() {
  SOCKET_LOG_ONCE_DEBUG(socket_fd_) << "socket release start";
  LumoSocketManager* manager = GetSocketManager();
  if (!manager || !IsTcpSocket()) return;
  SOCKET_LOG_DEBUG(socket_fd_) << "lumo_socket_manager_=" << manager;
  manager->GetSocketBufferPool()->NotifyDeleteSocketFd();
}

void LumoBaseSocket::SetSocketManager(LumoSocketManager* manager) {
  LumoSocketManager* previous = lumo_socket_manager_.exchange(manager);
  if (!manager || manager == previous) return;
  work_mode_ = manager->GetLumoSocketBase()->getMode();
  // A datagram socket's records count themselves.
  if (!IsTcpSocket()) return;
  SOCKET_LOG_DEBUG(socket_fd_) << "lumo_socket_manager_=" << manager;
  if (previous) previous->GetSocketBufferPool()->NotifyDeleteSocketFd();
  manager->GetSocketBufferPool()->NotifyAddSocketFd();
}

int LumoBaseSocket::Accept(std::shared_ptr<LumoBaseSocket>* /*accepted*/) {
  SOCKET_LOG_ERROR(socket_fd_) << "LumoBaseSocket::Accept, ERROR: Accept for UDP socket";
  return -1;
}

// State.

bool LumoBaseSocket::SetSocketStatusUnlessClosing(SOCKET_STATUS status) {
  SOCKET_STATUS current = socket_status_;
  do {
    if (current & (kClosingStates | SOCKET_TIME_WAIT)) return false;
  } while (!socket_status_.compare_exchange_weak(current, status));
  return true;
}

bool LumoBaseSocket::IsConnected() const {
  return IsUdpSocket() || !(socket_status_ & (SOCKET_CREATED | SOCKET_LISTENING));
}

void LumoBaseSocket::OnClosedByApplication() {
  closed_by_application_ = true;
  SetSocketTimeWait();
}

// Identity.

void LumoBaseSocket::SetSocketFd(int fd) {
  socket_fd_ = fd;
  socket_lock_.SetName("socket" + std::to_string(fd));
}

net::IPEndPoint LumoBaseSocket::GetLocalAddress() const {
  kry::StackLock lock(settings_lock_);
  return self_;
}

void LumoBaseSocket::SetLocalAddress(const net::IPEndPoint& address) {
  kry::StackLock lock(settings_lock_);
  self_ = address;
  local_addr_initialized_ = true;
}

net::IPEndPoint LumoBaseSocket::GetRemoteAddress() const {
  kry::StackLock lock(settings_lock_);
  return remote_addr_;
}

void LumoBaseSocket::SetRemoteAddress(const net::IPEndPoint& address) {
  kry::StackLock lock(settings_lock_);
  remote_addr_ = address;
}

std::optional<net::IPEndPoint> LumoBaseSocket::GetProxyServerAddr() const {
  kry::StackLock lock(settings_lock_);
  return proxy_server_addr_;
}

void LumoBaseSocket::SetProxyServerAddr(const net::IPEndPoint& server) {
  SOCKET_LOG_INFO(socket_fd_) << "proxy addr=" << server.ToString();
  kry::StackLock lock(settings_lock_);
  proxy_server_addr_ = server;
}

void LumoBaseSocket::SetStream(uint64_t connection_id, uint32_t stream_id) {
  // The stream id last, since readers take it as the sign that there is a stream.
  quic_connection_id_ = connection_id;
  quic_stream_id_ = stream_id;
}

StreamKey LumoBaseSocket::GetStreamMapKey() const {
  kry::StackLock lock(settings_lock_);
  return connection_stream_key_;
}

void LumoBaseSocket::SetStreamMapKey(StreamKey key) {
  kry::StackLock lock(settings_lock_);
  connection_stream_key_ = key;
}

void LumoBaseSocket::AttachToStream(net::TeskQuicDataStream* stream, lumoSocketNode* node) {
  stream->setDelegateData(weak_from_this());
  stream->registerTeskStreamDataCanWriteNotify(node->getL2SocketDriver());
  // A stream socket keeps all that its stream leaves; a datagram socket's record does.
  if (IsTcpSocket()) open_charge_ = stream->TakeOpenCharge();
  const BoundStream bound{base::MessageLoop::current(), stream->GetWeakPtr()};
  {
    kry::StackLock lock(bound_streams_lock_);
    // Only this loop may ask its streams whether they are still there.
    std::erase_if(bound_streams_, [&bound](const BoundStream& known) {
      return known.loop == bound.loop && !known.stream;
    });
    bound_streams_.push_back(bound);
  }
  // A close that came first has not seen this stream. Posted, since the caller may hold a lock.
  if (closed_by_application_) {
    PostToBoundStream(bound,
                      [](net::TeskQuicDataStream& bound_stream) { bound_stream.StopReading(); });
  }
}

std::vector<LumoBaseSocket::BoundStream> LumoBaseSocket::BoundStreams() const {
  kry::StackLock lock(bound_streams_lock_);
  return bound_streams_;
}

void LumoBaseSocket::PostToBoundStream(const BoundStream& bound,
                                       void (*work)(net::TeskQuicDataStream& stream)) {
  bound.loop->PostTask(FROM_HERE, [weak_socket = weak_from_this(), bound, work] {
    const std::shared_ptr<LumoBaseSocket> socket = weak_socket.lock();
    net::TeskQuicDataStream* const stream = bound.stream.get();
    if (!socket || !stream) return;
    // The stream may have been handed to another socket since.
    if (stream->getDelegateData().get() != static_cast<const void*>(socket.get())) return;
    work(*stream);
  });
}

// Threads.

base::MessageLoop* LumoBaseSocket::GetMessageLoop(int /*purpose*/, const sockaddr* /*to*/,
                                                  socklen_t /*to_length*/) {
  return GetMessageLoop();
}

bool LumoBaseSocket::IsInDescriptorTable() const {
  return LumoSocketAgent::GetInstance()->GetSocketObj(socket_fd_).get() == this;
}

void LumoBaseSocket::PostToLoop(const tracked_objects::Location& from_here, base::MessageLoop* loop,
                                base::Closure work, base::TimeDelta delay) {
  const auto task = [weak = weak_from_this(), work = std::move(work)] {
    const std::shared_ptr<LumoBaseSocket> socket = weak.lock();
    if (socket && socket->IsInDescriptorTable()) work.Run();
  };
  loop->PostDelayedTask(from_here, task, delay);
}

bool LumoBaseSocket::RunOnLoopAndWait(const tracked_objects::Location& from_here,
                                      base::MessageLoop* loop, base::Closure work) {
  const bool on_loop = loop == base::MessageLoop::current();
  bool ran = false;
  RunAndWait(from_here, loop, [&] {
    ran = on_loop || GetSocketManager()->GetSocketInfor(socket_fd_).get() == this;
    if (ran) work.Run();
  });
  return ran;
}

void LumoBaseSocket::PostDeferredClose() {
  if (!closed_by_application_ || IsBlocking()) return;
  PostToLoop(FROM_HERE, base::MessageLoop::current(),
             [this] { LumoSocketAgent::GetInstance()->CloseAfterBufferEmpty(socket_fd_); });
}
