#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/appSocket/buffer/lumo_socket_buffer_node.h"
#include "include/orvel/rw_lock.h"
#include "include/orvel/tf_ring_buffer.h"

// A ring that frees the nodes left in it.
class SendNodeRing : public TFRingBuffer<LumoSocketBufferNode*> {
 public:
  SendNodeRing();
  ~SendNodeRing() override;

  // Null when the ring is empty.
  std::unique_ptr<LumoSocketBufferNode> TakeFront();
};

// The send state of one descriptor number. One thread at a time queues, and the stream's protocol
// thread drains.
struct FdRingBuffer {
  // Whom the drain tells that there is room again. Set by every send, even one that is refused.
  struct Route {
    int buffer_index = -1;
    TeskL2SocketDriver* socket_driver = nullptr;
    uint32_t stream_id = 0;
  };

  // A drain shares the ring, so that its batch outlives a close that comes during the write.
  std::shared_ptr<SendNodeRing> fd_ring_buffer;
  Route route;
  std::atomic<uint32_t> consumed_buffer_size_ = 0;
  std::atomic<bool> quic_can_write_ = true;    // False while the stream takes nothing.
  std::atomic<bool> buffer_can_write_ = true;  // False while a sender waits for room.
  // Guards the ring pointer and the route: write mode to queue or delete, read mode to drain. Never
  // held across a call to the driver.
  kry::RWLock lock_;
};

// The totals of one protocol thread, over the descriptors that it drains.
struct ThreadBuffer {
  void SetThreadBuffer(FdRingBuffer* entries) { thread_buffer = entries; }

  FdRingBuffer* thread_buffer = nullptr;
  std::atomic<uint32_t> active_fd_count_ = 0;
  std::atomic<uint32_t> consumed_buffer_size_ = 0;
};

// The send rings of all descriptors, and a slot of totals for each protocol thread. Owned by the
// scheduler; any thread may use it. `index` is the thread's position in the pool.
class LumoSocketBuffer {
 public:
  LumoSocketBuffer();
  virtual ~LumoSocketBuffer();

  bool IsValidFd(int fd) const { return fd > 0 && fd < fd_limit(); }
  int fd_limit() const { return static_cast<int>(fd_buffers_.size()); }

  void SetRoute(int index, int fd, TeskL2SocketDriver* driver, uint32_t stream_id);
  // Takes the node, unless the ring is full.
  bool AddNodeToBuffer(int index, int fd, std::unique_ptr<LumoSocketBufferNode>& node);
  // Drops the queued data and leaves the entry as new. False when there was no ring.
  bool DeleteRingBuffer(int index, int fd);
  bool OnThreadSendData(int index, int fd, uint32_t sent);

  void GetNodeAllocationParameter(int index, int fd, NodeAllocationParameter& parameter);
  bool GetQuicCanWrite(int index, int fd);
  bool SetBufferCanWrite(int index, int fd, bool can_write);
  bool GetBufferCanWrite(int index, int fd);
  uint32_t GetConsumedWriteBufferSize(int index, int fd);

  FdRingBuffer* GetFdRingBufferFromBuffer(int /*index*/, int fd) { return &fd_buffers_[fd]; }
  ThreadBuffer* GetThreadRingBufferFromBuffer(int index, int /*fd*/) { return &Slots()[index]; }

 private:
  // The caller holds the entry's write lock.
  SendNodeRing* CreateRingBuffer(int index, int fd);
  void CountRingOut(int index, int fd, uint32_t dropped);

  std::vector<ThreadBuffer>& Slots();
  bool IsInRange(int index, int fd);
  FdRingBuffer& CheckedEntry(int index, int fd);
  std::atomic<bool>& BufferCanWriteFlag(int index, int fd, const char* operation);

  std::vector<FdRingBuffer> fd_buffers_;
  // Sized at first use, because the thread pool starts after the socket manager is built.
  std::once_flag slots_sized_;
  std::vector<ThreadBuffer> thread_buffers_;
};
