#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/memory/held_cost.h"
#include "common/SharedOutInterface/iov_node.h"
#include "common/appSocket/buffer/lumo_socket_buffer_node.h"
#include "include/orvel/mutex.h"

// What the sockets of a pool hold of received bytes, against the most that they may hold. Shared,
// so that the connections whose windows it bounds may outlive the pool; any thread.
struct ReceiveTotal {
  uint64_t room() const {
    const uint64_t most = limit, now = held;
    return now < most ? most - now : 0;
  }
  // For a window that the room left held back: `wake` runs once the room is more than `seen`, on
  // the thread that gives back what makes it so.
  void WaitForRoom(uint64_t seen, std::function<void()> wake);
  void Release(uint64_t bytes) {
    held -= bytes;
    if (has_waiters) WakeWaiters();
  }

  std::atomic<uint64_t> held = 0;
  std::atomic<uint64_t> limit;
  // Of what is held, the charges of the streams that peers opened, taken as they opened.
  std::atomic<uint64_t> stream_charges = 0;

 private:
  void WakeWaiters();

  kry::Mutex waiters_lock_;
  std::vector<std::function<void()>> waiters_;  // Under waiters_lock_.
  std::atomic<bool> has_waiters = false;
};

// Decides how much the application sockets may buffer, for sending and for receiving. It holds no
// memory itself. Owned by the scheduler; any thread may use it.
class LumoSocketBufferPool {
 public:
  // Of send and receive rings alike. One slot always stays empty.
  static constexpr int kRingSlots = 1024;
  static constexpr int kMaxRingEntries = kRingSlots - 1;

  static constexpr uint32_t kMaxSendBufferPerFd = 367'001;
  // From here on the descriptors of a thread share this amount equally.
  static constexpr uint32_t kSharedSendBufferPerThread = 5 * 1024 * 1024;
  static constexpr uint32_t kMaxRecvBufferPerFd = 50 * 1024;
  static constexpr uint64_t kMaxRecvBufferTotal = 100 * 1024 * 1024;

  uint32_t GetAvaliableWriteBufferSize(const NodeAllocationParameter& parameter) const;
  // A node for as much of `data_length` as is admitted; a datagram gets all or nothing.
  std::unique_ptr<LumoSocketBufferNode> AllocateSendBufferNode(
      const NodeAllocationParameter& parameter, int32_t data_length) const;
  void ReleaseSendBufferNode(std::unique_ptr<LumoSocketBufferNode> node) const { node.reset(); }

  // True reserves `data_length` bytes, which the caller gives back with UpdateRecvBufferSize. A
  // descriptor that holds nothing may pass the per-descriptor cap with one datagram.
  bool IsRecvBufferAvailable(int fd, uint32_t ring_buffer_count, uint32_t ring_buffer_size,
                             uint32_t data_length);
  // For bytes that would be lost if they were refused.
  void ReserveRecvBuffer(uint32_t data_length) { total_->held += data_length; }
  void UpdateRecvBufferSize(uint32_t consumed) { total_->Release(consumed); }
  // What a chunk of `length` received bytes keeps of the heap: its node and its bytes, each a block
  // of the allocator's.
  static constexpr uint64_t ChunkCharge(uint64_t length) {
    return held_cost::Of<iov_node>() + held_cost::OfAllocation(length);
  }

  // Count a stream socket, or one remote of a datagram socket, in and out.
  void NotifyAddSocketFd();
  void NotifyDeleteSocketFd();
  void RecalMaxRecvBufferPerFd();

  uint64_t total_recv_consumed_buffer() const { return total_->held; }
  std::shared_ptr<ReceiveTotal> receive_total() const { return total_; }
  // Below kMaxRecvBufferTotal only to show the bound at a small scale.
  void set_recv_total_limit(uint64_t limit) {
    total_->limit = limit;
    RecalMaxRecvBufferPerFd();
  }
  uint32_t fd_count() const { return fd_count_; }
  uint32_t max_recv_buffer_per_fd() const { return max_recv_buffer_per_fd_; }

 private:
  const std::shared_ptr<ReceiveTotal> total_ = [] {
    auto total = std::make_shared<ReceiveTotal>();
    total->limit = kMaxRecvBufferTotal;
    return total;
  }();
  std::atomic<uint32_t> fd_count_ = 0;
  std::atomic<uint32_t> max_recv_buffer_per_fd_ = kMaxRecvBufferPerFd;
};
