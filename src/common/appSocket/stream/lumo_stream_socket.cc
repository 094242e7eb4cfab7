/*
 * Sends for a stream socket, and clears its receive ring when the socket goes. SendTo and SendMsg
 * both end in Send, which picks the scheduler's buffer or a direct write to the driver. When the
 * stream can take more, dataSendCanWrite passes that on to the scheduler and, where the buffer
 * does not govern the writable event, raises it. A count of 0 means that nothing was taken and the
 * caller may stop there, while -1 comes with a socket error.
 */
#include "common/appSocket/stream/lumo_stream_socket.h"

#include <cerrno>
#include <utility>

#include "base/message_loop/message_loop.h"
#include "common/SharedOutInterface/iov_node.h"
#include "common/SharedOutInterface/socket_log.h"
#include "common/TeskQuicSubSytem/lumosocket/channels/tesk_l2_socket_driver.h"
#include "common/TeskQuicSubSytem/lumosocket/lumo_socket_node.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_data_stream.h"
#include "common/appSocket/buffer/lumo_socket_buffer_scheduler.h"
#include "common/appSocket/manager/lumo_socket_manager.h"
#include "common/util/parameters.h"

// The ring has one slot more than fetching may fill, for the last bytes of a closed stream.
LumoStreamSocket::LumoStreamSocket(LumoSocketManager* manager, int domain, int type, int protocol)
    : LumoBaseSocket(manager, domain, type, protocol),
      tcp_recv_ring_buff_(LumoSocketBufferPool::kRingSlots + 1) {}

LumoStreamSocket::~LumoStreamSocket() {
  for (iov_node* node = nullptr; tcp_recv_ring_buff_.pop(node);) {
    // Gives back the credit and the overhead of the last node while last_bytes_ still points to
    // it. Its unread bytes are not part of that: they are in unreceived_buffer_size_, which goes
    // back to the pool in one sum below.
    if (node == last_bytes_) ForgetLastBytes();
    std::unique_ptr<iov_node>(node).reset();
  }
  if (unreceived_buffer_size_ == 0 || !GetSocketManager()) return;
  pool().UpdateRecvBufferSize(unreceived_buffer_size_);
  SOCKET_LOG_INFO(GetSocketFd()) << "drop unreceived buffer data, size=" << unreceived_buffer_size_;
}

LumoSocketBufferPool& LumoStreamSocket::pool() const {
  return *GetSocketManager()->GetSocketBufferPool();
}

bool LumoStreamSocket::OnOwnLoop() const {
  const base::MessageLoop* loop = GetMessageLoop();
  // A socket that has no loop yet is on none, so this is false for it on any thread.
  return loop && loop == base::MessageLoop::current();
}

net::TeskQuicDataStream* LumoStreamSocket::OwnStream() const {
  if (stream_released_ || !GetLumoNode()) return nullptr;
  net::TeskQuicDataStream* stream = GetLumoNode()->GetStreamByStreamId(GetStreamId());
  const LumoBaseSocket* self = this;
  // The id alone is not enough, since the stream found by it may have another socket as its
  // delegate.
  return stream && stream->getDelegateData().get() == self ? stream : nullptr;
}

int LumoStreamSocket::Send(const void* data, size_t length, int flags) {
  const int fd = GetSocketFd();
  SOCKET_LOG_DEBUG(fd) << "buf_len=" << length << ", flags=" << flags;
  if (!GetLumoNode()) SOCKET_LOG_ERROR(fd) << "fd error because of no node informaiton";
  TeskL2SocketDriver* driver = GetDriver();
  if (!driver || GetStreamId() == 0) {
    SetSocketErrorInfor(ENETUNREACH);
    return -1;
  }
  if (length == 0) return 0;

  const iovec piece{const_cast<void*>(data), length};
  // With buffering off, one leftover buffered byte is enough to keep this send on the buffered
  // path; a direct write would overtake it.
  const bool buffered =
      enabled_buffer_tcp_data() ||
      !GetSocketManager()->GetSocketBufferScheduler()->IsFdBufferEmpty(GetMessageLoop(), fd);
  const int count = buffered ? SendBuffered(driver, piece) : SendDirect(driver, piece);
  SOCKET_LOG_DEBUG(fd) << "count=" << count;
  AddTxBytesCount(count);
  if (count > 0 && std::cmp_not_equal(count, length)) {
    SOCKET_LOG_DEBUG(fd) << "warning: orvel_send data smid=" << GetStreamId() << ", count=" << count
                         << ", n=" << length;
  }
  return count;
}

int LumoStreamSocket::SendBuffered(TeskL2SocketDriver* driver, const iovec& data) {
  // Held over the check and the add, so that a close of the buffer under the same lock cannot fall
  // between them and leave bytes in a closed buffer.
  kry::StackLock lock(send_lock_);
  if (send_buffer_closed_) {
    SetSocketErrorInfor(EPIPE);
    return -1;
  }
  return GetSocketManager()->GetSocketBufferScheduler()->AddSocketDataToBuffer(
      GetMessageLoop(), GetSocketFd(), driver, GetQuicConnectionId(), GetStreamId(), SOCK_STREAM,
      &data, 1);
}

int LumoStreamSocket::SendDirect(TeskL2SocketDriver* driver, const iovec& data) {
  if (stream_released_) {
    errno = EPROTO;
    return 0;
  }
  // Buffering was switched off after the agent chose the thread; it tries again.
  if (!OnOwnLoop()) return 0;
  const int count = driver->writev(GetSocketFd(), GetStreamId(), &data, 1);
  // Saved here because updating the event may overwrite the errno that the caller needs from
  // writev.
  const int error = errno;
  // Remembers that the driver took nothing. dataSendCanWrite then raises the writable event even
  // if buffering has been switched on in between.
  direct_send_blocked_ = count <= 0;
  UpdateSocketCanWriteEvt(count > 0);
  errno = error;
  return count;
}

int LumoStreamSocket::SendTo(const void* data, size_t length, unsigned flags, sockaddr* to,
                             socklen_t to_length) {
  const int fd = GetSocketFd();
  SOCKET_LOG_DEBUG(fd) << "TCP, buf_len=" << length << ", flags=" << flags;
  if (!CheckLocalAddressInitialized()) {
    SetSocketErrorInfor(EINVAL);
    SOCKET_LOG_ERROR(fd) << "failed because of local host address not bind";
    return -1;
  }
  // Only an address that cannot be parsed fails the call. A missing address or one that differs
  // from the connected peer is logged, and the data still goes to the connected peer.
  if (net::IPEndPoint target; !to || to_length == 0) {
    SOCKET_LOG_ERROR(fd) << "warning: TCP, to addr is nullptr, socket_status=" << GetSocketStatus();
  } else if (!target.FromSockAddr(to, to_length)) {
    SetSocketErrorInfor(EINVAL);
    SOCKET_LOG_ERROR(fd) << "failed because of addr error";
    return -1;
  } else if (target != GetRemoteAddress()) {
    SOCKET_LOG_ERROR(fd) << "ERROR: sendto remote address doesn't match conneced remote address";
  }
  const int count = Send(data, length, static_cast<int>(flags));
  SOCKET_LOG_DEBUG(fd) << "TCP, ret=" << count << ", socket_status=" << GetSocketStatus();
  return count;
}

int LumoStreamSocket::SendMsg(const msghdr* message, int flags) {
  int total = 0;
  for (const iovec& piece : std::span(message->msg_iov, message->msg_iovlen)) {
    if (piece.iov_len == 0) continue;
    const int count = Send(piece.iov_base, piece.iov_len, flags);
    // An error after some progress is not returned: with pieces of 100 and 50 bytes, a failure on
    // the second gives 100, and a failure on the first gives -1.
    if (count < 1) {
      SOCKET_LOG_INFO(GetSocketFd()) << " total_count=" << total << " send_count=" << count
                                     << " flags=" << flags << ", errno=" << errno;
      if (total == 0) total = count;
      break;
    }
    total += count;
    // A short count ends the loop, because sending the next piece would leave a gap. If 60 of the
    // first 100 bytes are taken, the result is 60 and the caller goes on from there.
    if (std::cmp_less(count, piece.iov_len)) break;
  }
  SOCKET_LOG_DEBUG(GetSocketFd()) << "total_count=" << total;
  return total;
}

void LumoStreamSocket::dataSendCanWrite(uint64_t connection_id, uint32_t stream_id) {
  if (stream_released_) return;
  GetSocketManager()->GetSocketBufferScheduler()->dataSendCanWrite(GetMessageLoop(), GetSocketFd());
  // The exchange stands first so that the flag is cleared whatever the buffering setting is. With
  // buffering on and no blocked direct write, the event is left to the scheduler.
  if (std::exchange(direct_send_blocked_, false) || !enabled_buffer_tcp_data()) {
    UpdateSocketCanWriteEvt(true);
  }
  SOCKET_LOG_DEBUG(GetSocketFd()) << "connection_id = 0x" << std::hex << connection_id << std::dec
                                  << ", smid=" << stream_id;
}
