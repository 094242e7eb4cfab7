#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include "common/SharedOutInterface/iov_node.h"
#include "common/SharedOutInterface/socket_log.h"
#include "common/TeskQuicSubSytem/lumosocket/channels/tesk_l2_socket_driver.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_data_stream.h"
#include "common/appSocket/buffer/lumo_socket_buffer_pool.h"
#include "common/appSocket/socket/socket_address.h"
#include "common/appSocket/stream/lumo_stream_socket.h"
#include "common/util/parameters.h"

namespace {

constexpr int kFetchRetryMs = 10;

}  // namespace

// The reader's side.

int LumoStreamSocket::Recv(void* buffer, size_t length, int flags) {
  const iovec room{buffer, std::min<size_t>(length, std::numeric_limits<int>::max())};
  const int count = Receive({&room, 1}, flags);
  if (flags & MSG_PEEK) return count;
  if (OnOwnLoop()) FinishStreamClose();
  SOCKET_LOG_DEBUG(GetSocketFd()) << "buffer_len=" << length << ", recv_count=" << count;
  if (count == 0 && !IsClosing()) SOCKET_LOG_DEBUG(GetSocketFd()) << "Warning, Recv return 0";
  AddRxBytesCount(count);
  return count;
}

int LumoStreamSocket::RecvFrom(void* buffer, size_t length, unsigned flags, sockaddr* from,
                               socklen_t* from_length) {
  SOCKET_LOG_DEBUG(GetSocketFd()) << "TCP";
  if (from && from_length) {
    const auto proxy = IsOrvelProxySocket() ? GetProxyServerAddr() : std::nullopt;
    if (!WriteSocketAddress(proxy.value_or(GetRemoteAddress()), from, from_length)) {
      SOCKET_LOG_ERROR(GetSocketFd())
          << "failed because of addr error,remote_addr=" << GetRemoteAddress().ToString();
      SetSocketErrorInfor(EINVAL);
      return -1;
    }
  }
  return Recv(buffer, length, static_cast<int>(flags));
}

int LumoStreamSocket::RecvMsg(msghdr* message, int flags) {
  const std::span<const iovec> buffers(message->msg_iov, message->msg_iovlen);
  if (flags & MSG_PEEK) return Receive(buffers, flags);
  const int fd = GetSocketFd();
  int total = 0;
  for (const iovec& buffer : buffers) {
    if (buffer.iov_len == 0) continue;
    const int count = Recv(buffer.iov_base, buffer.iov_len, flags);
    if (count <= 0) {
      if (total == 0) total = count;
      SOCKET_LOG_DEBUG(fd) << "total_count=" << total << ", errno = " << errno;
      break;
    }
    total += count;
    if (std::cmp_less(count, buffer.iov_len)) {
      SOCKET_LOG_DEBUG(fd) << "total_count=" << total << ", recv_count = " << count;
      break;
    }
  }
  SOCKET_LOG_DEBUG(fd) << "total_count=" << total << ", flags=" << flags;
  return total;
}

// Only a peek comes with more than one buffer.
int LumoStreamSocket::Receive(std::span<const iovec> buffers, int flags) {
  kry::StackLock lock(recv_lock_);
  const bool fetching = enabled_fetch_tcp_data();
  if (!fetching && tcp_recv_ring_buff_.is_empty()) {
    // Off the loop, fetching was switched off after the agent chose the thread; it tries again.
    if (GetDriver() && !OnOwnLoop()) return 0;
    const int count = InnerRecv(buffers, flags);
    if (GetAvailableDriverDataCount() == 0) RecvBufferEmptyStateNotify();
    return count;
  }
  if (flags & MSG_PEEK) return PeekSocketData(buffers);

  const int count =
      ReadSocketData(static_cast<char*>(buffers[0].iov_base), static_cast<int>(buffers[0].iov_len));
  if (!fetching) {
    if (GetAvailableDriverDataCount() == 0) RecvBufferEmptyStateNotify();
    return count;
  }
  RecvBufferEmptyStateNotify();
  // The second case is data that arrived while fetching was off.
  if (recv_fetch_paused_.exchange(false) || (count == 0 && GetAvailableDriverDataCount() > 0)) {
    ResumeFetch();
  }
  return count;
}

int LumoStreamSocket::PeekSocketData(std::span<const iovec> buffers) const {
  size_t total = 0;
  size_t position = 0;
  std::string_view unread;
  for (const iovec& buffer : buffers) {
    for (size_t filled = 0; filled < buffer.iov_len;) {
      if (unread.empty()) {
        iov_node* node = nullptr;
        if (!tcp_recv_ring_buff_.front_offset(position++, node)) return static_cast<int>(total);
        unread = node->unread();
      }
      const size_t chunk =
          unread.copy(static_cast<char*>(buffer.iov_base) + filled, buffer.iov_len - filled);
      unread.remove_prefix(chunk);
      filled += chunk;
      total += chunk;
    }
  }
  return static_cast<int>(total);
}

int LumoStreamSocket::ReadSocketData(char* buffer, int length) {
  int copied = 0;
  for (iov_node* node = nullptr; copied < length && tcp_recv_ring_buff_.front(node);) {
    const auto chunk = static_cast<int>(node->unread().copy(buffer + copied, length - copied));
    copied += chunk;
    node->offset += chunk;
    const bool last = node == last_bytes_;
    if (last) withheld_.GiveBack(chunk);
    unreceived_buffer_size_ -= chunk;
    pool().UpdateRecvBufferSize(chunk);
    if (node->unread().empty()) {
      if (last) ForgetLastBytes();
      const std::unique_ptr<iov_node> spent(node);
      tcp_recv_ring_buff_.pop_front();
    }
  }
  return copied;
}

void LumoStreamSocket::RecvBufferEmptyStateNotify() {
  kry::StackLock lock(recv_evt_lock_);
  if (tcp_recv_ring_buff_.is_empty()) SocketEvtNotify(kSocketEvtReadable, 0, false);
}

void LumoStreamSocket::ResumeFetch() {
  CHECK(GetMessageLoop());
  PostToLoop(FROM_HERE, GetMessageLoop(), [this] { RecvDataToBuffer(); });
}

int LumoStreamSocket::GetAvailableDataCount() {
  const auto nodes = static_cast<int>(tcp_recv_ring_buff_.count());
  if (enabled_fetch_tcp_data()) return nodes;
  const int waiting = GetAvailableDriverDataCount();
  available_data_count_ = waiting;
  return nodes > 0 || waiting > 0 ? 1 : 0;
}

int LumoStreamSocket::GetAvailableDriverDataCount() const {
  TeskL2SocketDriver* driver = GetDriver();
  if (!driver || GetStreamId() == 0 || stream_released_) return 0;
  return driver->GetAvailableDataCount(GetStreamId());
}

bool LumoStreamSocket::IsClosingOrTimeWaitWithEmptyRecvBuf() {
  if (!IsClosingOrTimeWait()) return false;
  const int unread = GetAvailableDataCount();
  if (unread == 0) return true;
  SOCKET_LOG_INFO(GetSocketFd())
      << " there is unreceived data in buffer, return false, socket_buffer_size=" << unread
      << ", driver_buffer_size=" << GetAvailableDriverDataCount();
  return false;
}

// The protocol thread's side.

// The caller stores the bytes, and then calls FinishStreamClose.
int LumoStreamSocket::InnerRecv(std::span<const iovec> buffers, int flags) {
  TeskL2SocketDriver* driver = GetDriver();
  if (!driver) {
    SetSocketErrorInfor(ENETUNREACH);
    return -1;
  }
  const int available = GetAvailableDriverDataCount();
  int count = 0;
  if (available != 0) {
    const auto pieces = static_cast<int>(buffers.size());
    reading_ = true;
    count = flags & MSG_PEEK ? driver->peek(GetStreamId(), buffers.data(), pieces)
                             : driver->readv(GetSocketFd(), GetStreamId(), buffers.data(), pieces);
    reading_ = false;
  }
  SOCKET_LOG_DEBUG(GetSocketFd()) << "buffer_len=" << (buffers.empty() ? 0 : buffers[0].iov_len)
                                  << " available_count:" << available << ", recv_count=" << count;
  return count;
}

void LumoStreamSocket::RecvDataToBuffer() {
  int length = kFetchSize;
  int node_count = 0;
  while (length == kFetchSize && !stream_released_ && AdmitFetch()) {
    length = FetchNode();
    if (length > 0) ++node_count;
  }
  FinishStreamClose();
  RecvBufferStateNotify();
  SOCKET_LOG_DEBUG(GetSocketFd()) << "read_data_len=" << length << ", node_count=" << node_count
                                  << ", queue size=" << tcp_recv_ring_buff_.count();
}

bool LumoStreamSocket::AdmitFetch() {
  const auto reserve = [this] {
    return pool().IsRecvBufferAvailable(GetSocketFd(), tcp_recv_ring_buff_.count(),
                                        unreceived_buffer_size_, kFetchSize);
  };
  if (reserve()) return true;
  recv_fetch_paused_ = true;
  // A reader that made room just before that has not seen the flag.
  if (reserve()) return true;
  // Other sockets have used up the pool, and with nothing to read no read will come.
  if (tcp_recv_ring_buff_.is_empty() && GetAvailableDriverDataCount() > 0) RetryFetchLater();
  return false;
}

void LumoStreamSocket::RetryFetchLater() {
  if (std::exchange(fetch_retry_posted_, true)) return;
  const auto retry = [this] {
    fetch_retry_posted_ = false;
    RecvDataToBuffer();
  };
  PostToLoop(FROM_HERE, GetMessageLoop(), retry, base::TimeDelta::FromMilliseconds(kFetchRetryMs));
}

// Fills the space that AdmitFetch has reserved, and gives back what is left of it.
int LumoStreamSocket::FetchNode() {
  auto node = iov_node::Allocate(kFetchSize);
  const iovec room{node->buffer, kFetchSize};
  const int length = std::max(InnerRecv({&room, 1}, 0), 0);
  if (length < kFetchSize) pool().UpdateRecvBufferSize(kFetchSize - length);
  if (length > 0) PushNode(std::move(node), length);
  return length;
}

void LumoStreamSocket::PushNode(std::unique_ptr<iov_node> node, int length) {
  node->length = length;
  // First, because the reader subtracts as soon as it sees the node.
  unreceived_buffer_size_ += length;
  if (tcp_recv_ring_buff_.push(node.release())) return;
  SOCKET_LOG_ERROR(GetSocketFd()) << "no buffer to recv tcp data !, tcp_recv_ring_buff_->count()="
                                  << tcp_recv_ring_buff_.count();
  CHECK(0);
}

// The end of the stream is something to read too.
void LumoStreamSocket::RecvBufferStateNotify() {
  kry::StackLock lock(recv_evt_lock_);
  SocketEvtNotify(kSocketEvtReadable, !tcp_recv_ring_buff_.is_empty() || IsClosing(), true);
}

void LumoStreamSocket::OnClosedStream(uint64_t connection_id, uint32_t stream_id) {
  if (stream_released_ && !close_pending_) {
    return LumoBaseSocket::OnClosedStream(connection_id, stream_id);
  }
  // After a reset the stream is either gone or another socket's.
  if (!stream_released_ && !connection_reset_) closed_stream_ = OwnStream();
  stream_released_ = true;
  close_pending_ = true;
  if (!reading_) FinishStreamClose();
}

void LumoStreamSocket::FinishStreamClose() {
  if (!std::exchange(close_pending_, false)) return;
  if (net::TeskQuicDataStream* stream = std::exchange(closed_stream_, nullptr)) {
    TakeLastBytes(*stream);
  }
  LumoBaseSocket::OnClosedStream(GetQuicConnectionId(), GetStreamId());
}

// The peer counts these bytes as delivered, so no limit may refuse them. They are only copied:
// closing has already given their room back to the connection's window, which leaves them out
// again until they are read, as it does a closed stream's last datagrams. They are charged with
// what they keep of the heap. A socket not yet accepted keeps them for an accept that may never
// come: they leave the window to the other streams, and count against the connection's bound on
// what its streams hold, as they did in the stream.
void LumoStreamSocket::TakeLastBytes(net::TeskQuicDataStream& stream) {
  const int length = stream.GetAvailableDataCount();
  if (length <= 0) return;
  auto node = iov_node::Allocate(length);
  const iovec room{node->buffer, static_cast<size_t>(length)};
  const int copied = stream.peekData(&room, 1);
  if (copied <= 0) return;
  last_bytes_overhead_ = LumoSocketBufferPool::ChunkCharge(copied) - copied;
  if (GetSocketStatus() == SOCKET_CREATED) {
    // Kept for an accept: while it waits, the other streams keep the window.
    withheld_.ChargeHeld(stream, copied + last_bytes_overhead_);
  } else {
    withheld_.Withhold(stream, copied);
  }
  pool().ReserveRecvBuffer(copied + last_bytes_overhead_);
  last_bytes_ = node.get();
  PushNode(std::move(node), copied);
}

void LumoStreamSocket::ForgetLastBytes() {
  last_bytes_ = nullptr;
  withheld_.GiveBack(withheld_.withheld());
  withheld_.ReleaseHeld();
  pool().UpdateRecvBufferSize(std::exchange(last_bytes_overhead_, 0));
}
