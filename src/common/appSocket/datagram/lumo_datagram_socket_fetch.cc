// The protocol thread's side of receiving, and the receive queue.

#include <cerrno>
#include <utility>

#include "base/message_loop/message_loop.h"
#include "common/SharedOutInterface/iov_node.h"
#include "common/SharedOutInterface/socket_log.h"
#include "common/TeskQuicSubSytem/lumosocket/channels/tesk_l2_socket_driver.h"
#include "common/TeskQuicSubSytem/lumosocket/lumo_socket_node.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_data_stream.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_session.h"
#include "common/appSocket/buffer/lumo_socket_buffer_pool.h"
#include "common/appSocket/datagram/lumo_datagram_socket.h"
#include "common/appSocket/datagram/udp_connection_info.h"
#include "common/appSocket/manager/lumo_socket_manager.h"
#include "common/util/parameters.h"

namespace {

constexpr int kRefusedFetchRetryMs = 20;

}  // namespace

// Also comes from inside every read of the stream that leaves another datagram there.
void LumoDatagramSocket::OnUdpDataIn(lumoSocketNode* node, uint64_t connection_id,
                                     uint32_t stream_id, int available_count) {
  const SocketInfoText info{GetSocketFd(), {connection_id, stream_id}};
  SOCKET_LOG_DEBUG(GetSocketFd()) << info << ", availableCount=" << available_count;
  const Record record = GetConnInfoByStreamId(connection_id, stream_id);
  if (!record || record->closed() || record->GetSocketDriver() != node->getL2SocketDriver()) {
    SOCKET_LOG_INFO(GetSocketFd()) << "error, no available conn_info, " << info;
    return;
  }
  if (record->datain_pending_) {
    SOCKET_LOG_DEBUG(GetSocketFd()) << "has data for receive, return, " << info;
    return;
  }
  if (!record->OnOwnLoop()) {
    SOCKET_LOG_ERROR(GetSocketFd()) << "warning, invalid message loop update:, " << info
                                    << ", previous_loop=" << record->protocol_runtime()
                                    << ", current_loop=" << base::MessageLoop::current();
    CHECK(0 && "invalid message loop update");
  }
  if (enabled_fetch_udp_data()) return PostFetch(record);

  record->datain_pending_ = true;
  UpdateSocketCanReadEvt(available_count);
  kry::StackLock lock(udp_conn_lock_);
  Enqueue(record);
  SOCKET_LOG_DEBUG(GetSocketFd()) << "udp_data_stream_id_list_, add datain event, " << info;
}

// Fetching.

void LumoDatagramSocket::PostFetch(const Record& record) {
  PostToLoop(FROM_HERE, record->protocol_runtime(), [this, weak_record = std::weak_ptr(record)] {
    if (const Record alive = weak_record.lock()) RecvUdpDataToBuffer(alive);
  });
}

// For a record with nothing to read, which no read will resume: others are using up the budget.
void LumoDatagramSocket::RetryFetchLater(const Record& record) {
  if (std::exchange(record->retry_scheduled_, true)) return;
  const auto retry = [this, weak_record = std::weak_ptr(record)] {
    const Record alive = weak_record.lock();
    if (!alive) return;
    alive->retry_scheduled_ = false;
    RecvUdpDataToBuffer(alive);
  };
  PostToLoop(FROM_HERE, record->protocol_runtime(), retry,
             base::TimeDelta::FromMilliseconds(kRefusedFetchRetryMs));
}

bool LumoDatagramSocket::RecvUdpDataToBuffer(const Record& record, bool last) {
  SOCKET_LOG_DEBUG(GetSocketFd()) << "start";
  TeskL2SocketDriver* const driver = record->GetSocketDriver();
  if (!driver) SetSocketErrorInfor(ENETUNREACH);
  if (record->closed()) return false;
  const int length = driver->GetAvailableDataCount(record->stream_id());
  if (length <= 0) {
    SOCKET_LOG_DEBUG(GetSocketFd()) << "no data available, return, packet_len=" << length;
    return false;
  }
  if (last) {
    if (!record->ChargeLastDrain(UdpConnectionInfo::LastDatagramCharge(length))) return false;
    GetSocketManager()->GetSocketBufferPool()->ReserveRecvBuffer(
        UdpConnectionInfo::LastDatagramCharge(length));
    return FetchAdmitted(record, *driver, length, last);
  }
  if (AdmitOrSuspend(record, length)) return FetchAdmitted(record, *driver, length, last);
  RecvBufferStateNotify(record->remote_addr());
  return false;
}

bool LumoDatagramSocket::AdmitOrSuspend(const Record& record, int length) {
  if (!record->ReserveRoom(length)) {
    record->datain_pending_ = true;
    record->recv_buffer_full_.exchange(true);
    // A reader that made room before the flag was set has not seen it.
    if (!record->ReserveRoom(length)) {
      if (record->datagram_count() == 0) RetryFetchLater(record);
      return false;
    }
  }
  record->recv_buffer_full_ = false;
  // Before the read, which announces the next datagram.
  record->datain_pending_ = false;
  return true;
}

bool LumoDatagramSocket::FetchAdmitted(const Record& record, TeskL2SocketDriver& driver, int length,
                                       bool last) {
  std::unique_ptr<iov_node> datagram = iov_node::Allocate(length);
  const iovec room{datagram->buffer, static_cast<size_t>(length)};
  const int count = driver.readv(GetSocketFd(), record->stream_id(), &room, 1);
  if (count <= 0) {
    GetSocketManager()->GetSocketBufferPool()->UpdateRecvBufferSize(
        last ? UdpConnectionInfo::LastDatagramCharge(length) : length);
    SOCKET_LOG_ERROR(GetSocketFd()) << "warning: no read data, receive_count=" << count;
    return false;
  }
  if (count != length) {
    SOCKET_LOG_ERROR(GetSocketFd()) << "receive_count = " << count << ", packet_len = " << length;
    CHECK(0 && "invalid receive_count");
  }
  datagram->length = count;
  kry::StackLock lock(udp_conn_lock_);
  if (last) {
    record->PushLastDatagram(std::move(datagram));
  } else {
    record->PushDatagram(std::move(datagram));
  }
  Enqueue(record);
  return true;
}

// The stream's close can overtake the fetches of datagrams that it has already acknowledged, and
// no read would resume a suspended one. What the stream holds is bounded by its window, and what
// they take stays in the connection's window until it is read, so closes in turn add up to no more.
// The record that then stays for the reader is charged too, however few datagrams it keeps. All of
// it is charged to the connection's bound as well, whatever window the peer was offered; past it
// the stream is refused whole, visibly, and its connection goes on.
bool LumoDatagramSocket::FetchLastDatagrams(const Record& record) {
  net::TeskQuicDataStream* const stream = record->closed() ? nullptr : record->BoundStream();
  if (!stream) return true;
  stream->registerTeskQuicDataNotify(nullptr);
  // Nobody reads them once the application has closed the socket, and the stream's close has
  // credited the connection with them.
  if (IsClosedByApplication()) return true;
  while (RecvUdpDataToBuffer(record, /*last=*/true)) {
  }
  TeskL2SocketDriver* const driver = record->GetSocketDriver();
  const bool drained = !driver || driver->GetAvailableDataCount(record->stream_id()) <= 0;
  if (drained && record->KeepForReader(*stream)) return true;
  record->ClearRecvRingBuffer();
  stream->GetSession()->RefusePeerStream(stream->id());
  return false;
}

// The receive queue.

void LumoDatagramSocket::Enqueue(const Record& record) {
  if (!IsLinked(*record)) return;
  udp_data_stream_id_list_.push_back(record);
  RefreshReadable(record->remote_addr());
}

LumoDatagramSocket::Record LumoDatagramSocket::FirstQueued() {
  kry::StackLock lock(udp_conn_lock_);
  return udp_data_stream_id_list_.empty() ? nullptr : udp_data_stream_id_list_.front();
}

bool LumoDatagramSocket::PopQueued(const Record& record) {
  kry::StackLock lock(udp_conn_lock_);
  if (udp_data_stream_id_list_.empty() || udp_data_stream_id_list_.front() != record) return false;
  udp_data_stream_id_list_.pop_front();
  SOCKET_LOG_DEBUG(GetSocketFd()) << "udp_data_stream_id_list_, pop datain event, "
                                  << SocketInfoText{GetSocketFd(), record->key()};
  return true;
}

void LumoDatagramSocket::DeletePendingPacket(const UdpConnectionInfo& record) {
  const size_t removed = udp_data_stream_id_list_.remove_if(
      [&record](const Record& entry) { return entry.get() == &record; });
  if (removed == 0) return;
  SOCKET_LOG_DEBUG(GetSocketFd()) << "udp_data_stream_id_list_, pop datain event, "
                                  << SocketInfoText{GetSocketFd(), record.key()};
  RefreshReadable(record.remote_addr());
}

int LumoDatagramSocket::GetAvailableDataCount() { return FirstQueued() ? 1 : 0; }

void LumoDatagramSocket::RecvBufferStateNotify(const net::IPEndPoint& remote) {
  kry::StackLock lock(udp_conn_lock_);
  RefreshReadable(remote);
}

void LumoDatagramSocket::RefreshReadable(const net::IPEndPoint& remote) {
  SocketEvtNotify(kSocketEvtReadable, !udp_data_stream_id_list_.empty(), remote);
}
