// Finding, filing and removing server connections.

#include <malloc.h>

#include <bit>
#include <utility>

#include "base/location.h"
#include "base/message_loop/message_loop.h"
#include "common/SharedOutInterface/host_id.h"
#include "common/SharedOutInterface/tesk_low_socket_port_interface.h"
#include "common/TeskQuicSubSytem/TeskEpollProxy/tesk_epoll_proxy.h"
#include "common/TeskQuicSubSytem/TeskQuicSeverEndPoint/connection_counts.h"
#include "common/TeskQuicSubSytem/TeskQuicSeverEndPoint/endpoint_records.h"
#include "common/TeskQuicSubSytem/quic_engine.h"
#include "common/TeskQuicSubSytem/relay/tesk_relay.h"
#include "common/TeskQuicSubSytem/relay/tesk_relay_ctrl.h"
#include "common/TeskQuicSubSytem/tesk_quic_socket_system.h"
#include "include/orvel/semaphore.h"

namespace {

// The id under which a host connects unless it sets the lower word.
uint64_t UsualConnectionId(uint32_t host_id, TESK_SOCKET_WORK_MODE mode) {
  return TeskQuicSocketSystem::ConvertHostIdToConnectionID(
      mode == FRONT_GATEWAY_MODE ? host_id : base::ConvertByteOrder<std::endian::big>(host_id));
}

}  // namespace

// Look-ups.

TeskQuicSeverEndPoint::Client* TeskQuicSeverEndPoint::FindClient(uint64_t connection_id) const {
  const auto found = connections_by_id_.find(connection_id);
  return found == connections_by_id_.end() ? nullptr : found->second.get();
}

TeskQuicSeverEndPoint::Client* TeskQuicSeverEndPoint::FindHostHolder(uint32_t host_id) const {
  const auto found = host_holders_.find(host_id);
  return found == host_holders_.end() ? nullptr : found->second;
}

TeskQuicServer* TeskQuicSeverEndPoint::GetQuicServer(uint64_t connection_id) const {
  if (const Client* client = FindClient(connection_id)) return client->server.get();
  LIMITED_VLOG << "TeskQuicSeverEndPoint::GetQuicServer error,not find connection_id = 0x"
               << std::hex << connection_id;
  return nullptr;
}

bool TeskQuicSeverEndPoint::IsEvicted(uint64_t connection_id) const {
  const Client* const client = FindClient(connection_id);
  return client && book_.IsEvicted(client->admission);
}

uint64_t TeskQuicSeverEndPoint::GetConnectionIdByHostId(uint32_t host_id) const {
  const auto found = connected_hosts_.find(host_id);
  return found == connected_hosts_.end() ? 0 : found->second->server->connection_id();
}

TeskQuicServer* TeskQuicSeverEndPoint::GetQuicMasterServer(uint32_t host_id) const {
  return GetQuicServer(GetConnectionIdByHostId(MasterHostIdOf(host_id)));
}

base::MessageLoop* TeskQuicSeverEndPoint::GetMessageLoopByConnectionId(
    uint64_t connection_id) const {
  const Client* const client = FindClient(connection_id);
  if (!client) {
    VLOG(1) << "TeskQuicSeverEndPoint::GetMessageLoopByConnectionId connetction_id = 0x" << std::hex
            << connection_id << " not found";
    return nullptr;
  }
  const TeskQuicServer* const pQuicServer = client->server.get();
  CHECK(pQuicServer);
  return engine_->low_socket_port()->get_runtime_loop(pQuicServer->GetSocketFd());
}

bool TeskQuicSeverEndPoint::CheckConnectionStatus(uint64_t connection_id) const {
  const kry::ReaderLock lock(connections_lock_);
  const TeskQuicServer* const server = GetQuicServer(connection_id);
  return server && server->IsEstablished();
}

// Filing.

void TeskQuicSeverEndPoint::FileClient(std::unique_ptr<Client> client) {
  const uint64_t connection_id = client->server->connection_id();
  connections_by_fd_[client->server->GetSocketFd()] = client.get();
  if (client->held_host != 0) host_holders_[client->held_host] = client.get();
  const kry::WriterLock lock(connections_lock_);
  connections_by_id_[connection_id] = std::move(client);
  g_total_quic_server_cnt = static_cast<int32_t>(connections_by_id_.size());
}

std::unique_ptr<TeskQuicSeverEndPoint::Client> TeskQuicSeverEndPoint::UnfileClient(
    Client& client, std::unique_ptr<Newcomer>& successor) {
  const int fd = client.server->GetSocketFd();
  successor = book_.Leave(client.admission);
  if (client.connected_host) {
    HandleUnbindHostID2ConnectionID(*client.connected_host, fd);
    // Its close deletes the host at the relay.
    book_.Forget(*client.connected_host);
  }
  RemoveHostInPendingDelete(client.server->get_host_id_in_tag(), fd);
  host_holders_.erase(client.held_host);
  connections_by_fd_.erase(fd);
  const kry::WriterLock lock(connections_lock_);
  auto entry = connections_by_id_.extract(client.server->connection_id());
  g_total_quic_server_cnt = static_cast<int32_t>(connections_by_id_.size());
  return std::move(entry.mapped());
}

void TeskQuicSeverEndPoint::BindConnectedHost(uint32_t host_id, Client& client) {
  if (!client.connected_host) {
    book_.Establish(client.admission);
    accepted_ids_.insert(client.server->connection_id());
  } else if (*client.connected_host != host_id) {
    // On layer 2 each hello may name another host.
    HandleUnbindHostID2ConnectionID(*client.connected_host, client.server->GetSocketFd());
  }
  client.connected_host = host_id;
  // From now on the host's own connection speaks for it.
  book_.Forget(host_id);
  connected_hosts_[host_id] = &client;
  g_total_connected_client_cnt = static_cast<int32_t>(connected_hosts_.size());
}

void TeskQuicSeverEndPoint::SendUnbindHostID2ConnectionIDReq(uint32_t host_id, int fd) {
  DispatchLoop()->PostTask(FROM_HERE, [=, this] { HandleUnbindHostID2ConnectionID(host_id, fd); });
}

void TeskQuicSeverEndPoint::HandleUnbindHostID2ConnectionID(uint32_t host_id, int fd) {
  const auto found = connected_hosts_.find(host_id);
  if (found == connected_hosts_.end() || found->second->server->GetSocketFd() != fd) return;
  connected_hosts_.erase(found);
  g_total_connected_client_cnt = static_cast<int32_t>(connected_hosts_.size());
}

// The pending-delete marks.

void TeskQuicSeverEndPoint::NotifyHostPrepareDelete(uint32_t host_id, int fd) {
  const kry::WriterLock lock(pending_delete_lock_);
  pending_delete_hosts_[host_id] = fd;
}

bool TeskQuicSeverEndPoint::HostInPendingDeleteStatus(uint32_t host_id) const {
  const kry::ReaderLock lock(pending_delete_lock_);
  return pending_delete_hosts_.contains(host_id);
}

void TeskQuicSeverEndPoint::RemoveHostInPendingDelete(uint32_t host_id, int fd) {
  const kry::WriterLock lock(pending_delete_lock_);
  const auto found = pending_delete_hosts_.find(host_id);
  if (found != pending_delete_hosts_.end() && found->second == fd) {
    pending_delete_hosts_.erase(found);
  }
}

// Removal.

void TeskQuicSeverEndPoint::SendEvtClosed(uint64_t connection_id, uint32_t reason, int fd) {
  STRANGER_VLOG << "accessLog TeskQuicSeverEndPoint QuicServer Closed connection_id = 0x"
                << std::hex << connection_id << " reason=" << std::dec << reason;
  engine_->epoll_proxy()->DisabledUdpEvent(fd);
  DispatchLoop()->PostTask(FROM_HERE, [=, this] { RemoveClient(connection_id, fd); });
}

void TeskQuicSeverEndPoint::RemoveClient(uint64_t connection_id, int fd) {
  STRANGER_VLOG << "accessLog TeskQuicSeverEndPoint::RemoveClient id=" << connection_id
                << " on layer " << layer_;
  CheckRunOnDispatchThread();
  Client* const filed = FindClient(connection_id);
  if (!filed) {
    STRANGER_VLOG << "accessLog TeskQuicSeverEndPoint::RemoveClient error,not find "
                  << "connection_id = 0x" << std::hex << connection_id;
    return;
  }
  // Clients reuse their ids, so this may be a successor.
  if (filed->server->GetSocketFd() != fd) {
    STRANGER_VLOG << "accessLog TeskQuicSeverEndPoint::RemoveClient error,client ip not found "
                  << filed->server->remtoe_addr().ToString();
    return;
  }
  filed->server->ReleaseSyncWaiting(__func__);
  base::MessageLoop* const own_loop = filed->server->GetMessageLoop();
  const uint32_t host_id = filed->server->get_host_id_in_tag();
  engine_->epoll_proxy()->CloseEndpoint(fd);
  std::unique_ptr<Newcomer> successor;
  const std::unique_ptr<Client> client = UnfileClient(*filed, successor);
  // Tasks bound to the connection may still be queued there, and only that loop can cancel them.
  own_loop->PostTask(FROM_HERE, [server = std::move(client->server)]() mutable { server.reset(); });
  // The allocator keeps what a flood of strangers' connections freed unless it is asked to give it
  // back, which is worth its cost once, when the last of them has gone.
  if (book_.unestablished_count() == 0 && std::exchange(crowded_, false)) {
    own_loop->PostTask(FROM_HERE, [] { malloc_trim(0); });
  }

  if (IsBackGatewayLayerOne()) ReportHostOffLineIfLastLink(host_id, connection_id);
  if (successor) OpenSuccessor(std::move(*successor));
}

void TeskQuicSeverEndPoint::ReportHostOffLineIfLastLink(uint32_t host_id, uint64_t removed_id) {
  for (uint32_t index = 0; index <= kMaxSlaveIndex; ++index) {
    if (!FindHostHolder(LinkHostId(host_id, index))) continue;
    VLOG(1) << "accessLog TeskQuicSeverEndPoint::RemoveClient id=" << removed_id
            << " check slave is on " << index;
    return;
  }
  engine_->Relay()->GetRelayCtrl()->SendHostOffLineReq(MasterHostIdOf(host_id));
}

void TeskQuicSeverEndPoint::SendRemoveClientByHostIDReq(uint32_t host_id, QC_ERROR_TYPE cause,
                                                        bool need_wait) {
  VLOG(0) << "accessLog " << __func__ << " host_id: 0x" << std::hex << host_id
          << " errcause=" << std::dec << cause << " need_wait=" << need_wait;
  base::MessageLoop* const msg_loop_ = DispatchLoop();
  if (need_wait) CHECK(msg_loop_ != base::MessageLoop::current());
  if (OnDispatchLoop()) return HandleRemoveClientByHostID(host_id, cause, nullptr);

  kry::semaphore removed;
  kry::semaphore* const semaphore = need_wait ? &removed : nullptr;
  msg_loop_->PostTask(FROM_HERE,
                      [=, this] { HandleRemoveClientByHostID(host_id, cause, semaphore); });
  if (need_wait) removed.wait();
}

void TeskQuicSeverEndPoint::HandleRemoveClientByHostID(uint32_t host_id, QC_ERROR_TYPE cause,
                                                       kry::semaphore* semaphore) {
  CheckRunOnDispatchThread();
  // The relay wants the host off, so whatever it said before no longer admits it.
  if (cause == kQcRemovedByRelay) book_.Forget(host_id);
  TeskQuicServer* server = nullptr;
  if (const uint64_t connection_id = ConnectionToRemove(host_id, cause)) {
    VLOG(0) << "accessLog " << __func__ << " connection_id = 0x" << std::hex << connection_id
            << " host_id: 0x" << host_id << " errcause=" << std::dec << cause;
    server = GetQuicServer(connection_id);
  }
  if (!server) {
    if (semaphore) semaphore->signal();
    return;
  }
  if (semaphore) server->StartSyncWaiting(__func__, semaphore);
  server->SendDeleteRequest(cause);
}

uint64_t TeskQuicSeverEndPoint::ConnectionToRemove(uint32_t host_id, QC_ERROR_TYPE cause) const {
  if (cause != kQcRemovedByRelay) return GetConnectionIdByHostId(host_id);
  // The relay's shutdown also reaches a connection that has had no hello accepted.
  const Client* const holder = FindHostHolder(host_id);
  return holder ? holder->server->connection_id() : UsualConnectionId(host_id, engine_->WorkMode());
}
