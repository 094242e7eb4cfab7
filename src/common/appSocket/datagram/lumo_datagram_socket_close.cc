// The close of the whole socket, and the end of one remote's stream.

#include <algorithm>
#include <vector>

#include "base/message_loop/message_loop.h"
#include "common/SharedOutInterface/socket_log.h"
#include "common/TeskEpollSubSystem/qc_epoll.h"
#include "common/appSocket/datagram/lumo_datagram_socket.h"
#include "common/appSocket/datagram/udp_connection_info.h"
#include "common/appSocket/manager/lumo_socket_manager.h"

namespace {

bool OnProtocolThread() {
  base::MessageLoop* const loop = base::MessageLoop::current();
  return loop && QuicThreadPoolGetIndexByLoop(loop) >= 0;
}

// Runs even when the socket has gone by then.
void CloseStreamWithoutWaiting(const std::shared_ptr<UdpConnectionInfo>& record) {
  if (record->OnOwnLoop()) return record->CloseAndDeleteStream();
  record->protocol_runtime()->PostTask(FROM_HERE, [record] { record->CloseAndDeleteStream(); });
}

}  // namespace

bool LumoDatagramSocket::CanClose() {
  SOCKET_LOG_DEBUG(GetSocketFd()) << "socket_status_=" << GetSocketStatus();
  if (!GetSocketManager() || IsClosing()) return true;
  kry::StackLock lock(udp_conn_lock_);
  return std::ranges::all_of(udp_remote_stream_map_, [](const auto& entry) {
    return entry.second->closed() || entry.second->IsSendRingEmpty();
  });
}

uint64_t LumoDatagramSocket::UnsentBytes() const {
  kry::StackLock lock(udp_conn_lock_);
  uint64_t unsent = 0;
  for (const auto& [remote, record] : udp_remote_stream_map_) {
    if (!record->closed()) unsent += record->UnsentBytes();
  }
  return unsent;
}

void LumoDatagramSocket::DropReceived() {
  kry::StackLock reading(recv_lock_);
  std::vector<Record> records;
  {
    kry::StackLock lock(udp_conn_lock_);
    for (const auto& [remote, record] : udp_remote_stream_map_) records.push_back(record);
    udp_data_stream_id_list_.clear();
  }
  for (const Record& record : records) record->ClearRecvRingBuffer();
}

int LumoDatagramSocket::CloseSocket() {
  if (IsClosing()) {
    SOCKET_LOG_INFO(GetSocketFd()) << "socket is already in closing state, return 0";
    return 0;
  }
  // From here on no record is added.
  SetSocketStatus(SOCKET_CLOSE_WAITING);
  for (const Record& record : ClearAllConnectionRecords()) {
    if (StopSending(*record)) {
      // Two protocol threads that waited for each other would wait for ever.
      if (OnProtocolThread()) {
        CloseStreamWithoutWaiting(record);
      } else {
        RunOnLoopAndWait(FROM_HERE, record->protocol_runtime(),
                         [&record] { record->CloseAndDeleteStream(); });
      }
    }
    const StreamKey key = record->key();
    GetSocketManager()->RemoveConnectionSocketInfoMap(GetSocketFd(), key.connection_id,
                                                      key.stream_id);
    SOCKET_LOG_INFO(GetSocketFd()) << SocketInfoText{GetSocketFd(), key};
  }
  SOCKET_LOG_INFO(GetSocketFd()) << "end";
  return 0;
}

bool LumoDatagramSocket::StopSending(UdpConnectionInfo& record) {
  kry::StackLock lock(send_lock_);
  if (!record.MarkClosed()) return false;
  record.ReleaseSendRing();
  return true;
}

void LumoDatagramSocket::Retire(const Record& record) {
  if (!StopSending(*record)) return;
  CloseStreamWithoutWaiting(record);
  OnSendRingGone();
}

// A sender or a close may have been waiting for that ring to drain.
void LumoDatagramSocket::OnSendRingGone() {
  UpdateSocketCanWriteEvt(true);
  PostDeferredClose();
}

// Events of one stream.

void LumoDatagramSocket::OnClosedStream(uint64_t connection_id, uint32_t stream_id) {
  const StreamKey key{connection_id, stream_id};
  SOCKET_LOG_INFO(GetSocketFd()) << key;
  if (IsClosing()) {
    SOCKET_LOG_INFO(GetSocketFd()) << "alread in close state";
    return;
  }
  const Record record = GetConnInfoByStreamId(connection_id, stream_id);
  bool refused = record && RefusedByPeer(*record);
  if (refused) record->MarkRefusedByPeer();
  if (record && !FetchLastDatagrams(record)) refused = true;
  SetStreamCloseState(key);
  GetSocketManager()->RemoveConnectionSocketInfoMap(GetSocketFd(), connection_id, stream_id);
  if (record) ForgetIfDrained(record, refused);
  OnSendRingGone();
}

void LumoDatagramSocket::ConnectionReset(uint64_t connection_id, uint32_t stream_id) {
  const StreamKey key{connection_id, stream_id};
  SOCKET_LOG_INFO(GetSocketFd()) << " for UDP socket,  " << key;
  const Record record = SetStreamCloseState(key);
  {
    kry::StackLock lock(udp_conn_lock_);
    DeleteConnInfoByStreamId(key);
  }
  if (record) record->CloseAndDeleteStream();
  OnSendRingGone();
}

void LumoDatagramSocket::OnConnectionTimeoutNotify(uint64_t connection_id, uint32_t stream_id) {
  const StreamKey key{connection_id, stream_id};
  SOCKET_LOG_INFO(GetSocketFd()) << " for UDP socket,  " << key;
  const Record record = GetConnInfoByStreamId(connection_id, stream_id);
  PostToLoop(FROM_HERE, base::MessageLoop::current(), [this, key, record] {
    // A reconnect may have given the id to another stream by now.
    if (GetConnInfoByStreamId(key.connection_id, key.stream_id) != record) return;
    ConnectionReset(key.connection_id, key.stream_id);
  });
}

LumoDatagramSocket::Record LumoDatagramSocket::SetStreamCloseState(StreamKey key) {
  SOCKET_LOG_INFO(GetSocketFd()) << key;
  DeleteBlockingPacket(key);
  const Record record = GetConnInfoByStreamId(key.connection_id, key.stream_id);
  if (!record) {
    SOCKET_LOG_INFO(GetSocketFd())
        << "Not find (connection_id = 0x + stream_id)=(" << std::hex << key.connection_id << "+"
        << key.stream_id << ") in udp_stream_remote_map_";
    return nullptr;
  }
  if (!StopSending(*record)) {
    SOCKET_LOG_INFO(GetSocketFd()) << ", already in SOCKET_CLOSE_WAITING state, return, " << key;
    return nullptr;
  }
  if (record->datagram_count() > 0) {
    SOCKET_LOG_ERROR(GetSocketFd())
        << "socket receive buffer is not empty, will drop the unreceived data. "
        << "used_recv_buffer_size_=" << record->buffered_bytes()
        << ", udp_recv_ring_buffer_->count=" << record->datagram_count();
  }
  const net::IPEndPoint& remote = record->remote_addr();
  SOCKET_LOG_INFO(GetSocketFd()) << "notify UDP stream close, remote_addr=" << remote.ToString()
                                 << ", " << key;
  SocketEvtNotify(kSocketEvtClosed, 1, remote);
  kry::StackLock lock(udp_conn_lock_);
  if (std::ranges::find(udp_data_stream_id_list_, record) != udp_data_stream_id_list_.end()) {
    RefreshReadable(remote);
  }
  return record;
}
