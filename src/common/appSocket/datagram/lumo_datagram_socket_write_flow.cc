// Frames that a stream took only in part, and the writable event.

#include <utility>

#include "common/SharedOutInterface/socket_log.h"
#include "common/TeskQuicSubSytem/lumosocket/channels/tesk_l2_socket_driver.h"
#include "common/TeskQuicSubSytem/lumosocket/lumo_socket_node.h"
#include "common/appSocket/buffer/lumo_socket_buffer_scheduler.h"
#include "common/appSocket/datagram/datagram_frame.h"
#include "common/appSocket/datagram/lumo_datagram_socket.h"
#include "common/appSocket/datagram/udp_connection_info.h"
#include "common/appSocket/manager/lumo_socket_manager.h"
#include "common/util/parameters.h"

void LumoDatagramSocket::dataSendCanWrite(uint64_t connection_id, uint32_t stream_id) {
  if (IsClosing()) {
    SOCKET_LOG_INFO(GetSocketFd()) << "socket is in closing state, do nothing";
    return;
  }
  const SocketInfoText info{GetSocketFd(), {connection_id, stream_id}};
  const Record record = GetConnInfoByStreamId(connection_id, stream_id);
  if (!record) {
    SOCKET_LOG_ERROR(GetSocketFd()) << "error, failed to get conn_info, " << info;
    return;
  }
  // What waits is served whatever the mode is now.
  GetSocketManager()->GetSocketBufferScheduler()->dataSendCanWrite(record->protocol_runtime(),
                                                                   record->inner_fd());
  const std::shared_ptr<HeldFrame> held = FirstHeldFrame(*record);
  const bool writable = held ? FinishHeldFrame(*held, *record) : !enabled_buffer_udp_data();
  if (!writable) return;
  SOCKET_LOG_DEBUG(GetSocketFd()) << "can write event, " << info;
  SocketEvtNotify(kSocketEvtWritable, 1, record->remote_addr());
}

// Held frames.

bool LumoDatagramSocket::WriteRest(HeldFrame& frame, UdpConnectionInfo& record) {
  TeskL2SocketDriver* const driver = record.GetSocketDriver();
  if (record.closed()) {
    SOCKET_LOG_ERROR(GetSocketFd())
        << "error: socket driver is not available, " << SocketInfoText{GetSocketFd(), record.key()};
    return false;
  }
  const iovec rest{frame.bytes.data() + frame.sent, frame.bytes.size() - frame.sent};
  const int count = driver->writev(GetSocketFd(), record.stream_id(), &rest, 1);
  SOCKET_LOG_INFO(GetSocketFd()) << "send blocked data:stream_id=" << record.stream_id()
                                 << ", datalen=" << rest.iov_len << ", ret=" << count;
  frame.sent += count;
  return frame.sent == frame.bytes.size();
}

bool LumoDatagramSocket::HoldFrame(HeldFrame frame, const UdpConnectionInfo& record) {
  kry::StackLock lock(udp_conn_lock_);
  if (record.closed() || !IsLinked(record)) return false;
  auto& list = udp_blocking_list_map_[record.key()];
  list.push_back(std::make_shared<HeldFrame>(std::move(frame)));
  SOCKET_LOG_DEBUG(GetSocketFd()) << "add to blocking list, " << record.key()
                                  << " , blocking list size=" << list.size();
  return true;
}

// In one step with the test, or the end of the frame could set the event just before.
bool LumoDatagramSocket::BlockBehindHeldFrame(const UdpConnectionInfo& record) {
  kry::StackLock lock(udp_conn_lock_);
  const auto found = udp_blocking_list_map_.find(record.key());
  if (found == udp_blocking_list_map_.end() || found->second.empty()) return false;
  SocketEvtNotify(kSocketEvtWritable, 0, record.remote_addr());
  return true;
}

std::shared_ptr<LumoDatagramSocket::HeldFrame> LumoDatagramSocket::FirstHeldFrame(
    const UdpConnectionInfo& record) {
  kry::StackLock lock(udp_conn_lock_);
  const auto found = udp_blocking_list_map_.find(record.key());
  if (found == udp_blocking_list_map_.end()) return nullptr;
  if (!found->second.empty()) return found->second.front();
  udp_blocking_list_map_.erase(found);
  SOCKET_LOG_INFO(GetSocketFd()) << "udp_blocking_list is empty, inner_fd=" << record.inner_fd()
                                 << ", stream_id=" << record.stream_id();
  return nullptr;
}

bool LumoDatagramSocket::FinishHeldFrame(HeldFrame& frame, UdpConnectionInfo& record) {
  if (!WriteRest(frame, record)) return false;
  kry::StackLock lock(udp_conn_lock_);
  // A close may have dropped the list during the write.
  const auto found = udp_blocking_list_map_.find(record.key());
  if (found == udp_blocking_list_map_.end()) return true;
  found->second.pop_front();
  SOCKET_LOG_DEBUG(GetSocketFd()) << "blocked packet send completely, block list size="
                                  << found->second.size();
  return true;
}

void LumoDatagramSocket::DeleteBlockingPacket(StreamKey key) {
  kry::StackLock lock(udp_conn_lock_);
  udp_blocking_list_map_.erase(key);
}

void LumoDatagramSocket::ClearBlockingList() {
  SOCKET_LOG_INFO(GetSocketFd()) << "udp_blocking_list_map_.size()="
                                 << udp_blocking_list_map_.size();
  udp_blocking_list_map_.clear();
}

// The scheduler's notices.

void LumoDatagramSocket::BlockSocketWrite(uint64_t connection_id, uint32_t stream_id) {
  const StreamKey key{connection_id, stream_id};
  SOCKET_LOG_DEBUG(GetSocketFd()) << key;
  NotifyWritable(key, false);
}

void LumoDatagramSocket::SocketCanWrite(uint64_t connection_id, uint32_t stream_id) {
  const StreamKey key{connection_id, stream_id};
  SOCKET_LOG_DEBUG(GetSocketFd()) << key;
  if (IsClosingOrTimeWait() && IsNonblocking()) return;
  NotifyWritable(key, true);
}

void LumoDatagramSocket::SocketBufferSendDone(uint64_t connection_id, uint32_t stream_id) {
  SOCKET_LOG_DEBUG(GetSocketFd()) << StreamKey{connection_id, stream_id};
  PostDeferredClose();
}

void LumoDatagramSocket::NotifyWritable(StreamKey key, bool writable) {
  const Record record = GetConnInfoByStreamId(key.connection_id, key.stream_id);
  if (record) {
    SocketEvtNotify(kSocketEvtWritable, writable, record->remote_addr());
  } else {
    UpdateSocketCanWriteEvt(false);
  }
}

void LumoDatagramSocket::SocketIFUPNotify(uint64_t connection_id) {
  SOCKET_LOG_INFO(GetSocketFd()) << "connection_id = 0x" << std::hex << connection_id;
  UpdateSocketCanWriteEvt(true);
}

// The room for sending.

int LumoDatagramSocket::GetAvaliableWriteBufferSize() {
  if (const auto room = enabled_buffer_udp_data() ? SendRingRoom() : StreamRoom()) return *room;
  // A socket without a remote can still send to any, and epoll must agree with select on that.
  return GetPollerStatus() & SocketPoller::kWritable ? DatagramFrame::kMaxPayloadSize : 0;
}

std::optional<int> LumoDatagramSocket::SendRingRoom() {
  base::MessageLoop* const loop = GetProtocolRunTime(GetLocalAddress(), GetRemoteAddress());
  if (!loop) {
    SOCKET_LOG_ERROR(GetSocketFd()) << " GetProtocolRunTime message_loop is nullptr. ";
    return std::nullopt;
  }
  const int room = GetSocketManager()->GetSocketBufferScheduler()->GetAvaliableWriteBufferSize(
      loop, GetSocketFd());
  SOCKET_LOG_DEBUG(GetSocketFd()) << "can_write_buffer=" << room;
  return room;
}

std::optional<int> LumoDatagramSocket::StreamRoom() {
  const uint32_t stream_id = GetStreamId();
  if (stream_id == 0) {
    SOCKET_LOG_ERROR(GetSocketFd()) << "LumoDatagramSocket, quic_stream_id_ is nullptr";
    return std::nullopt;
  }
  const lumoSocketNode* node = GetLumoNode();
  if (!node) {
    SOCKET_LOG_ERROR(GetSocketFd()) << "LumoDatagramSocket, lumo_socket_node_ is nullptr";
    return std::nullopt;
  }
  TeskL2SocketDriver* const driver = node->getL2SocketDriver();
  if (!driver || !driver->IsStreamAvailable(stream_id)) return std::nullopt;
  return driver->GetCanWriteBufferSize(stream_id);
}
