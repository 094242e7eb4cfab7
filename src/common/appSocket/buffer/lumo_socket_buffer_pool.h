#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/appSocket/buffer/lumo_socket_buffer_node.h"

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
  void ReserveRecvBuffer(uint32_t data_length) { total_recv_consumed_buffer_ += data_length; }
  void UpdateRecvBufferSize(uint32_t consumed) { total_recv_consumed_buffer_ -= consumed; }

  // Count a stream socket, or one remote of a datagram socket, in and out.
  void NotifyAddSocketFd();
  void NotifyDeleteSocketFd();
  void RecalMaxRecvBufferPerFd();

  uint64_t total_recv_consumed_buffer() const { return total_recv_consumed_buffer_; }
  uint32_t fd_count() const { return fd_count_; }
  uint32_t max_recv_buffer_per_fd() const { return max_recv_buffer_per_fd_; }

 private:
  std::atomic<uint64_t> total_recv_consumed_buffer_ = 0;
  std::atomic<uint32_t> fd_count_ = 0;
  std::atomic<uint32_t> max_recv_buffer_per_fd_ = kMaxRecvBufferPerFd;
};
