/*
 * Carries sent bytes from the caller's buffers into a descriptor's ring, and from the ring into
 * the stream's driver. AddSocketDataToBuffer copies on the sending thread and posts a task to the
 * protocol thread, where a Drain looks at a batch, writes it without a lock and then takes the
 * written part off the ring. Two flags in the entry join the sides: quic_can_write_ says whether a
 * new send should post a drain, and buffer_can_write_ is false while a refused sender is owed a
 * SocketCanWrite.
 */
#include "common/appSocket/buffer/lumo_socket_buffer_scheduler.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "base/message_loop/message_loop.h"
#include "common/SharedOutInterface/socket_log.h"
#include "common/TeskEpollSubSystem/qc_epoll.h"
#include "common/TeskQuicSubSytem/lumosocket/channels/tesk_l2_socket_driver.h"
#include "common/appSocket/buffer/lumo_socket_buffer.h"
#include "common/util/parameters.h"

// These macros use the member fd_, so they work only inside Drain.
#define DRAIN_LOG_ERROR() SOCKET_LOG_LINE(true, "Error", fd_, "SendFdRingBuffer")
#define DRAIN_LOG_INFO() \
  SOCKET_LOG_LINE(g_LogSocketInfo.get() != 0, "Info", fd_, "SendFdRingBuffer")
#define DRAIN_LOG_DEBUG() \
  SOCKET_LOG_LINE(g_LogSocketDebug.get() != 0, "Debug", fd_, "SendFdRingBuffer")

namespace {

// A refused sender with no more than this buffered asks for a drain although the stream is blocked.
constexpr uint32_t kRetryDrainLevel = LumoSocketBufferPool::kMaxSendBufferPerFd / 2;

// Stops at the largest int, since the count taken is returned as an int. Each piece is clipped to
// what is left below that limit, so the sum cannot wrap.
int TotalLength(std::span<const iovec> pieces) {
  constexpr size_t kLimit = std::numeric_limits<int>::max();
  size_t total = 0;
  for (const iovec& piece : pieces) total += std::min(piece.iov_len, kLimit - total);
  return static_cast<int>(total);
}

// The node is never longer than the pieces.
int Fill(LumoSocketBufferNode& node, std::span<const iovec> pieces) {
  size_t copied = 0;
  for (const iovec& piece : pieces) {
    // A node of 1000 bytes takes 600 and then 400 from pieces of 600 and 900. Once it is full, the
    // count is 0 and the test below skips memcpy, which must not get a null pointer even for no
    // bytes.
    const size_t count = std::min<size_t>(piece.iov_len, node.buffer_length - copied);
    if (count > 0) std::memcpy(node.buffer.get() + copied, piece.iov_base, count);
    copied += count;
  }
  return static_cast<int>(copied);
}

}  // namespace

// One pass over a descriptor's ring. Any call to the driver may close the ring, so each step looks
// under the lock whether the entry still has the one that the pass began with.
class LumoSocketBufferScheduler::Drain {
 public:
  // Ring and route are copied under one lock, so that they belong to the same stream even if the
  // descriptor is closed and reused right after.
  Drain(LumoSocketBufferScheduler& scheduler, int fd, FdRingBuffer& entry)
      : scheduler_(scheduler), fd_(fd), entry_(entry) {
    kry::ReaderLock lock(entry_.lock_);
    ring_ = entry_.fd_ring_buffer;
    route_ = entry_.route;
  }

  int buffer_index() const { return route_.buffer_index; }

  // Repeats look, write and remove until the ring is empty or closed, or the stream blocks. A pass
  // that ends in Consume skips Finish, because data is still queued or the ring is gone.
  int Run() {
    if (!ring_ || ring_->is_empty()) {
      // A sender can be waiting although nothing is queued: a datagram larger than the
      // descriptor's share is refused even by an empty ring.
      WakeSenderOfEmptyRing();
      return 0;
    }
    // A negative setting would turn into a huge size in resize, and more than 1023 nodes cannot be
    // in the ring.
    batch_.resize(
        std::clamp(param_buffer_node_count.get(), 0, LumoSocketBufferPool::kMaxRingEntries));
    while (const int count = FetchBatch()) {
      const int result = WriteBatch(count);
      if (!Consume(result)) return total_;
      WakeSender();
    }
    Finish();
    return total_;
  }

 private:
  bool RingIsOpen() const { return entry_.fd_ring_buffer == ring_; }

  int FetchBatch() {
    kry::ReaderLock lock(entry_.lock_);
    if (!RingIsOpen()) return 0;
    // The nodes are copied out as pointers and stay in the ring until Consume knows how much was
    // written, so a blocked or partial write keeps their order.
    const int count = ring_->front_n(batch_.data(), static_cast<int>(batch_.size()));
    // Under the lock, so that whoever queues after this look also posts a drain.
    if (count == 0) entry_.quic_can_write_ = true;
    return count;
  }

  // The bytes to take off the ring; 0 when the stream is blocked.
  int WriteBatch(int count) {
    // Written without the lock, since the driver may close this descriptor during the call. The
    // pass's share of the ring keeps the batch's nodes alive until then.
    const int written = scheduler_.SendNode(fd_, batch_.data(), count);
    if (written > 0) return written;
    // Zero means blocked unless errno is EPROTO, so errno must be read before any other call can
    // change it. A negative result or EPROTO drops the batch.
    if (written == 0 && errno != EPROTO) {
      DRAIN_LOG_DEBUG() << " set fd socket buffer block due to quic block:  returned_node_count = "
                        << count;
      return 0;
    }
    int dropped = 0;
    // Counts what is unsent, not whole nodes: a node of 1000 bytes with 300 already written adds
    // 700. The sum is returned like a written amount, so that Consume removes the nodes in the
    // usual way.
    for (int i = 0; i < count; ++i) dropped += static_cast<int>(batch_[i]->unsent_length());
    DRAIN_LOG_INFO() << "stream send data error, drop the data, data_len=" << dropped
                     << ", node_count=" << count << ", stream_id=" << route_.stream_id;
    return dropped;
  }

  // False ends the pass.
  bool Consume(int bytes) {
    // Read mode suffices to take nodes off, as queueing and closing need write mode and one thread
    // drains.
    kry::ReaderLock lock(entry_.lock_);
    // Closing has counted the whole batch as dropped.
    if (!RingIsOpen()) return false;
    if (bytes == 0) {
      // From now on a send posts no drain, unless it was refused with little buffered. The flag
      // rises again when a pass finds the ring empty.
      entry_.quic_can_write_ = false;
      return false;
    }
    total_ += bytes;
    entry_.consumed_buffer_size_ -= bytes;
    uint64_t left = bytes;
    LumoSocketBufferNode* node = nullptr;
    // With 900 bytes written and nodes of 500 and 800 unsent, the first is released and 400
    // remain. The second stays at the front with its sent_length raised by 400, and the next batch
    // starts from there.
    while (ring_->front(node) && left >= node->unsent_length()) {
      left -= node->unsent_length();
      scheduler_.buffer_pool.ReleaseSendBufferNode(ring_->TakeFront());
      ++sent_nodes_;
    }
    if (left > 0) {
      node->sent_length += left;
      DRAIN_LOG_DEBUG() << "send data cout=" << left << " left data len=" << node->unsent_length()
                        << " connection_id = 0x" << std::hex << node->connection_id
                        << ", stream_id=0x" << node->stream_id;
    }
    return true;
  }

  // True once for each refused send. The flag of a descriptor that was closed meanwhile is left to
  // its next owner.
  bool TakeWaitingSender() {
    kry::ReaderLock lock(entry_.lock_);
    const bool same_stream = entry_.route.socket_driver == route_.socket_driver &&
                             entry_.route.stream_id == route_.stream_id;
    return same_stream && !entry_.buffer_can_write_.exchange(true);
  }

  void WakeSender() {
    if (!TakeWaitingSender()) return;
    DRAIN_LOG_DEBUG() << "send data successfully, set socket can write to true, stream_id="
                      << route_.stream_id;
    // The lock is free again by now, because the driver may send or close on this descriptor from
    // within the call, and both take the entry in write mode.
    route_.socket_driver->SocketCanWrite(route_.stream_id, 0);
  }

  void WakeSenderOfEmptyRing() {
    // A look without the lock is enough to leave early in the common case; TakeWaitingSender
    // decides under the lock.
    if (entry_.buffer_can_write_) return;
    if (!route_.socket_driver) {
      DRAIN_LOG_ERROR() << "buffer_can_write_ = false, but socket driver is not available";
      return;
    }
    if (!TakeWaitingSender()) return;
    DRAIN_LOG_INFO() << "socket buffer is empty, set socket can write to true";
    route_.socket_driver->SocketCanWrite(route_.stream_id, 0);
  }

  bool SentAll() {
    kry::ReaderLock lock(entry_.lock_);
    // A closed ring does not count as sent, since its data was dropped.
    return RingIsOpen() && ring_->is_empty();
  }

  void Finish() {
    if (total_ == 0) return;
    // A sender refused during the last batch still saw the stream blocked, and posted no drain.
    WakeSender();
    // The sender just woken may have queued more. The drain posted for that send then reports the
    // completion.
    if (!SentAll()) return;
    DRAIN_LOG_DEBUG() << "send all data, notify socket, send_node_count=" << sent_nodes_
                      << ", total_send_size=" << total_;
    route_.socket_driver->SocketBufferSendDone(route_.stream_id);
  }

  LumoSocketBufferScheduler& scheduler_;
  const int fd_;
  FdRingBuffer& entry_;
  std::shared_ptr<SendNodeRing> ring_;
  FdRingBuffer::Route route_;
  std::vector<LumoSocketBufferNode*> batch_;
  int total_ = 0;
  int sent_nodes_ = 0;
};

LumoSocketBufferScheduler::LumoSocketBufferScheduler()
    : socket_buffer(std::make_unique<LumoSocketBuffer>()) {}

LumoSocketBufferScheduler::~LumoSocketBufferScheduler() = default;

// A null loop gives -1, which callers treat like a loop outside the pool.
int LumoSocketBufferScheduler::GetThreadBufferIndexByMessageLoop(base::MessageLoop* loop) const {
  return loop ? QuicThreadPoolGetIndexByLoop(loop) : -1;
}

// Copies what fits, blocks the writer if something is left over, and then decides whether a drain
// is worth posting. Offered 4000 bytes with room for 1000, a stream socket gets 1000 back and
// waits for SocketCanWrite; a datagram socket gets 0.
int LumoSocketBufferScheduler::AddSocketDataToBuffer(base::MessageLoop* loop, int fd,
                                                     TeskL2SocketDriver* driver,
                                                     uint64_t connection_id, uint32_t stream_id,
                                                     int socket_type, const iovec* iov,
                                                     int iov_count) {
  const int index = GetThreadBufferIndexByMessageLoop(loop);
  if (index < 0 || !socket_buffer->IsValidFd(fd)) {
    SOCKET_LOG_ERROR(fd) << "invalid buffer_index, return -1, target_msg_loop=" << loop
                         << ", buffer_index=" << index;
    return -1;
  }
  const std::span<const iovec> pieces(iov, iov_count);
  const int total = TotalLength(pieces);
  if (total == 0) {
    SOCKET_LOG_ERROR(fd) << "invalid total_length=" << total << ", iov_count=" << iov_count;
    CHECK(0);
  }

  // Set before room is looked for, because a refused send also needs a route by which the drain
  // can wake it.
  socket_buffer->SetRoute(index, fd, driver, stream_id);
  // Taken before the node is added, so ring_buffer_size below means what was queued ahead of this
  // send.
  NodeAllocationParameter before{.socket_type = socket_type, .fd = fd};
  socket_buffer->GetNodeAllocationParameter(index, fd, before);

  int copied = 0;
  if (auto node = buffer_pool.AllocateSendBufferNode(before, total)) {
    copied = Fill(*node, pieces);
    node->SetSocketBufferNode(connection_id, stream_id, driver);
    // The node is handed over only on success; otherwise it is freed here and the send counts as
    // refused.
    if (!socket_buffer->AddNodeToBuffer(index, fd, node)) {
      SOCKET_LOG_ERROR(fd) << "Faild to add data node to ring buffer. fd_ring_buffer->size()="
                           << before.ring_buffer_count;
      copied = 0;
    }
  }
  if (copied < total) {
    SOCKET_LOG_DEBUG(fd) << "no enough send buffer available, set socket can write to false, "
                         << "stream_id=" << stream_id;
    // In this order, or the drain's answer could come before the block that it lifts.
    driver->BlockSocketWrite(stream_id);
    socket_buffer->SetBufferCanWrite(index, fd, false);
  }

  // Read after the node is in the ring. With an earlier look, a drain could empty the ring in
  // between, and the node would wait with nobody posted to send it.
  const bool quic_can_write = socket_buffer->GetQuicCanWrite(index, fd);
  // The retry level is 183,500 bytes. A large send refused behind 100,000 queued bytes posts a
  // drain even on a blocked stream; behind 200,000 it relies on dataSendCanWrite.
  if (quic_can_write || (!socket_buffer->GetBufferCanWrite(index, fd) &&
                         before.ring_buffer_size <= kRetryDrainLevel)) {
    SOCKET_LOG_DEBUG(fd) << " is writing now, quic_can_write=" << quic_can_write;
    PostDrain(loop, index, fd);
  } else {
    SOCKET_LOG_DEBUG(fd) << " is blocking now";
  }
  return copied;
}

// Leaves quic_can_write_ as it is; the posted drain raises it once the ring is empty.
void LumoSocketBufferScheduler::dataSendCanWrite(base::MessageLoop* loop, int fd) {
  const int index = GetThreadBufferIndexByMessageLoop(loop);
  if (index < 0 || !socket_buffer->IsValidFd(fd)) return;
  FdRingBuffer& entry = *socket_buffer->GetFdRingBufferFromBuffer(index, fd);
  {
    kry::ReaderLock lock(entry.lock_);
    if (!entry.fd_ring_buffer) return;
  }
  PostDrain(loop, index, fd);
}

void LumoSocketBufferScheduler::PostDrain(base::MessageLoop* loop, int buffer_index, int fd) {
  // Carries numbers rather than the entry's state, since the descriptor may be closed or reused
  // before the task runs.
  loop->PostTask(FROM_HERE, [this, buffer_index, fd] { StartSendBufferedData(buffer_index, fd); });
}

void LumoSocketBufferScheduler::StartSendBufferedData(int buffer_index, int fd) {
  if (!socket_buffer->IsValidFd(fd)) return;
  Drain drain(*this, fd, *socket_buffer->GetFdRingBufferFromBuffer(buffer_index, fd));
  // The descriptor was closed after this task was posted, and may serve another thread by now.
  if (drain.buffer_index() != buffer_index) return;
  // The entry's own count falls with each batch; the pass reports its sum here once.
  if (const int sent = drain.Run()) socket_buffer->OnThreadSendData(buffer_index, fd, sent);
}

// Runs a pass without the thread check and the OnThreadSendData call of StartSendBufferedData.
int LumoSocketBufferScheduler::SendFdRingBuffer(int fd, FdRingBuffer* entry) {
  return Drain(*this, fd, *entry).Run();
}

void LumoSocketBufferScheduler::SendThreadTringBuffers(FdRingBuffer** entries) {
  for (int fd = 0; fd < socket_buffer->fd_limit(); ++fd) SendFdRingBuffer(fd, entries[fd]);
}

int LumoSocketBufferScheduler::SendNode(int fd, LumoSocketBufferNode* const* nodes, int count) {
  std::vector<iovec> pieces;
  pieces.reserve(count);
  for (const LumoSocketBufferNode* node : std::span(nodes, count)) {
    pieces.push_back({node->buffer.get() + node->sent_length, node->unsent_length()});
  }
  // One write serves the batch through the first node's driver and stream, which relies on a
  // descriptor keeping to one stream until it is closed. The count must be at least 1. A partly
  // written node starts at its sent_length.
  return nodes[0]->socket_driver->writev(fd, nodes[0]->stream_id, pieces.data(), count);
}

// A loop outside the pool counts as closed and gives true; a bad descriptor, or one without a
// ring, gives false.
bool LumoSocketBufferScheduler::CloseFdBuffer(base::MessageLoop* loop, int fd) {
  const int index = GetThreadBufferIndexByMessageLoop(loop);
  if (index < 0) return true;
  return socket_buffer->IsValidFd(fd) && socket_buffer->DeleteRingBuffer(index, fd);
}

bool LumoSocketBufferScheduler::IsFdBufferEmpty(base::MessageLoop* loop, int fd) {
  const int index = GetThreadBufferIndexByMessageLoop(loop);
  if (index < 0 || !socket_buffer->IsValidFd(fd)) return true;
  FdRingBuffer& entry = *socket_buffer->GetFdRingBufferFromBuffer(index, fd);
  kry::ReaderLock lock(entry.lock_);
  // A descriptor that has no ring yet, or none any more, counts as empty.
  return !entry.fd_ring_buffer || entry.fd_ring_buffer->is_empty();
}

int LumoSocketBufferScheduler::GetAvaliableWriteBufferSize(base::MessageLoop* loop, int fd) {
  const int index = GetThreadBufferIndexByMessageLoop(loop);
  if (index < 0 || !socket_buffer->IsValidFd(fd)) {
    SOCKET_LOG_ERROR(fd) << "invalid buffer_index, return 0, target_msg_loop=" << loop
                         << ", buffer_index=" << index;
    return 0;
  }
  // The same sum that a send makes, but nothing is reserved: with 67,001 bytes queued on a thread
  // below 5 MiB the answer is 300,000, and other descriptors can change it before the next send.
  NodeAllocationParameter parameter{.fd = fd};
  socket_buffer->GetNodeAllocationParameter(index, fd, parameter);
  const uint32_t available = buffer_pool.GetAvaliableWriteBufferSize(parameter);
  SOCKET_LOG_DEBUG(fd) << "AvaliableWriteBufferSize=" << available;
  return static_cast<int>(available);
}

int LumoSocketBufferScheduler::GetConsumedWriteBufferSize(base::MessageLoop* loop, int fd) {
  const int index = GetThreadBufferIndexByMessageLoop(loop);
  if (index < 0) {
    SOCKET_LOG_ERROR(fd) << "invalid buffer_index, return -1, target_msg_loop=" << loop
                         << ", buffer_index=" << index;
    return -1;
  }
  return static_cast<int>(socket_buffer->GetConsumedWriteBufferSize(index, fd));
}
