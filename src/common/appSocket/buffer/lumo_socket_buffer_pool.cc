/*
 * Decides how many more bytes a socket may buffer. The send side works from the figures that the
 * caller passes in and reserves nothing, so its answer holds for that moment. The receive side
 * charges a total shared by the pool's sockets, and the caller must give those bytes back. Adding
 * or removing a user divides that total anew into the cap per descriptor. Whoever waits for
 * receive room leaves a callback, which the next release runs.
 */
#include "common/appSocket/buffer/lumo_socket_buffer_pool.h"

#include <sys/socket.h>

#include <algorithm>

#include "common/SharedOutInterface/socket_log.h"
#include "common/appSocket/datagram/datagram_frame.h"

namespace {

constexpr uint32_t kAlarmingSendBufferPerThread = 10 * 1024 * 1024;

// With less than 5 MiB on the thread, a descriptor gets the full 367,001 bytes. From there on the
// 5,242,880 bytes are divided: 14 descriptors would get 374,491 each and are held to 367,001,
// while 15 get 349,525.
uint32_t SendCap(const NodeAllocationParameter& parameter) {
  constexpr uint32_t kFull = LumoSocketBufferPool::kMaxSendBufferPerFd;
  constexpr uint32_t kShared = LumoSocketBufferPool::kSharedSendBufferPerThread;
  if (parameter.thread_buffer_size < kShared || parameter.fd_count == 0) return kFull;
  return std::min(kShared / parameter.fd_count, kFull);
}

}  // namespace

uint32_t LumoSocketBufferPool::GetAvaliableWriteBufferSize(
    const NodeAllocationParameter& parameter) const {
  const uint32_t max_socket_buffer_size = SendCap(parameter);
  // Reaching this level is logged but refuses nothing; the checks below still decide.
  if (parameter.thread_buffer_size >= kAlarmingSendBufferPerThread) {
    SOCKET_LOG_ERROR(parameter.fd)
        << "thread_buffer_size exceeds max limit: thread_buffer_size="
        << parameter.thread_buffer_size << ", fd_count=" << parameter.fd_count
        << ", ring_buffer_count=" << parameter.ring_buffer_count
        << ", ring_buffer_size=" << parameter.ring_buffer_size
        << ", max_socket_buffer_size=" << max_socket_buffer_size;
  }
  // The cap shrinks as descriptors join, so a ring may already hold more than its share. The
  // unsigned subtraction at the end would then wrap.
  if (parameter.ring_buffer_size >= max_socket_buffer_size) {
    SOCKET_LOG_DEBUG(parameter.fd)
        << "no send buffer available, ring_buffer_size = " << parameter.ring_buffer_size
        << ", max_socket_buffer_size = " << max_socket_buffer_size;
    return 0;
  }
  // Many tiny sends use up the 1023 entries long before the bytes run out.
  if (parameter.ring_buffer_count >= kMaxRingEntries) {
    SOCKET_LOG_DEBUG(parameter.fd)
        << "no send buffer ring_buffer_count = " << parameter.ring_buffer_count;
    return 0;
  }
  return max_socket_buffer_size - parameter.ring_buffer_size;
}

std::unique_ptr<LumoSocketBufferNode> LumoSocketBufferPool::AllocateSendBufferNode(
    const NodeAllocationParameter& parameter, int32_t data_length) const {
  const auto available = static_cast<int32_t>(GetAvaliableWriteBufferSize(parameter));
  if (available == 0) {
    SOCKET_LOG_DEBUG(parameter.fd) << "no available write buffer";
    return nullptr;
  }
  const int32_t size = std::min(available, data_length);
  // A stream send may be cut short, but a datagram cut here would lose its tail.
  if (parameter.socket_type == SOCK_DGRAM && size < data_length) {
    SOCKET_LOG_DEBUG(parameter.fd)
        << "no available buffer for datagram node, allocate_buffer_len=" << size
        << ", data_len=" << data_length;
    return nullptr;
  }
  return std::make_unique<LumoSocketBufferNode>(size);
}

bool LumoSocketBufferPool::IsRecvBufferAvailable(int fd, uint32_t ring_buffer_count,
                                                 uint32_t ring_buffer_size, uint32_t data_length) {
  if (ring_buffer_count >= kMaxRingEntries) {
    SOCKET_LOG_INFO(fd) << "no recv buffer available,  ring_buffer_count = " << ring_buffer_count;
    return false;
  }
  // Added in 64 bits, because two 32-bit sizes could wrap and pass the cap.
  const uint64_t wanted = uint64_t{ring_buffer_size} + data_length;
  // However many users share the budget, an empty descriptor takes one datagram of any size: else
  // that datagram, and all behind it on its stream, would wait for ever.
  const bool holds_nothing = ring_buffer_count == 0 && ring_buffer_size == 0;
  const bool whole_unit = holds_nothing && data_length <= DatagramFrame::kMaxPayloadSize;
  if (wanted > max_recv_buffer_per_fd_ && !whole_unit) {
    SOCKET_LOG_DEBUG(fd) << "no recv buffer available, ring_buffer_size + data_len = " << wanted
                         << ", max_recv_buffer_per_fd_ = " << max_recv_buffer_per_fd_;
    return false;
  }
  uint64_t total = total_->held;
  while (total + data_length <= total_->limit) {
    // A failed exchange reloads `total`, so the loop tests the limit again with what other threads
    // have reserved meanwhile.
    if (total_->held.compare_exchange_weak(total, total + data_length)) return true;
  }
  SOCKET_LOG_DEBUG(fd) << "no recv buffer available, total_recv_consumed_buffer_= " << total;
  return false;
}

void LumoSocketBufferPool::NotifyAddSocketFd() {
  ++fd_count_;
  RecalMaxRecvBufferPerFd();
}

void LumoSocketBufferPool::NotifyDeleteSocketFd() {
  if (fd_count_-- == 0) CHECK(0);
  RecalMaxRecvBufferPerFd();
}

void LumoSocketBufferPool::RecalMaxRecvBufferPerFd() {
  const uint32_t users = fd_count_;
  // Without users the last cap stays, which also avoids a division by zero. At the 100 MiB limit
  // the cap is 50 KiB up to 2048 users; 4096 users get 25,600 bytes each.
  if (users == 0) return;
  max_recv_buffer_per_fd_ = std::min<uint64_t>(kMaxRecvBufferPerFd, total_->limit / users);
}

// A waiter that comes as the last release looks finds the room of that release itself.
void ReceiveTotal::WaitForRoom(uint64_t seen, std::function<void()> wake) {
  {
    kry::StackLock lock(waiters_lock_);
    waiters_.push_back(std::move(wake));
    has_waiters = true;
  }
  // Release lowers `held` and then reads the flag; this sets the flag and then reads `held`.
  // Whatever the timing, one of the two sees the other.
  if (room() > seen) WakeWaiters();
}

void ReceiveTotal::WakeWaiters() {
  std::vector<std::function<void()>> woken;
  {
    kry::StackLock lock(waiters_lock_);
    has_waiters = false;
    woken.swap(waiters_);
  }
  // Run without the lock, since a callback may call WaitForRoom again, which takes it.
  for (const std::function<void()>& wake : woken) wake();
}
