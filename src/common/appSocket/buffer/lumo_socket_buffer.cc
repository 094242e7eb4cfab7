#include "common/appSocket/buffer/lumo_socket_buffer.h"

#include <algorithm>
#include <utility>

#include "base/memory/held_cost.h"
#include "common/SharedOutInterface/socket_log.h"
#include "common/TeskEpollSubSystem/qc_epoll.h"
#include "common/appSocket/buffer/lumo_socket_buffer_pool.h"
#include "common/util/parameters.h"

namespace {

constexpr int kMinThreadSlots = 20;

// The operator new of the programs refuses a block of this size or more.
constexpr size_t kLargestBlock = 100'000'000;
static_assert(sizeof(FdRingBuffer) * kMostLumoDescriptors < kLargestBlock - held_cost::kSpareBytes);

}  // namespace

SendNodeRing::SendNodeRing() : TFRingBuffer(LumoSocketBufferPool::kRingSlots) {}

SendNodeRing::~SendNodeRing() {
  while (!is_empty()) TakeFront();
}

std::unique_ptr<LumoSocketBufferNode> SendNodeRing::TakeFront() {
  LumoSocketBufferNode* node = nullptr;
  pop(node);
  return std::unique_ptr<LumoSocketBufferNode>(node);
}

LumoSocketBuffer::LumoSocketBuffer() : fd_buffers_(std::max(param_max_lumo_fd_number.get(), 0)) {}

LumoSocketBuffer::~LumoSocketBuffer() = default;

std::vector<ThreadBuffer>& LumoSocketBuffer::Slots() {
  std::call_once(slots_sized_, [this] {
    thread_buffers_ =
        std::vector<ThreadBuffer>(std::max(QuicThreadPoolGetThreadCount(), kMinThreadSlots));
    for (ThreadBuffer& slot : thread_buffers_) slot.SetThreadBuffer(fd_buffers_.data());
  });
  return thread_buffers_;
}

bool LumoSocketBuffer::IsInRange(int index, int fd) {
  return index >= 0 && std::cmp_less(index, Slots().size()) && IsValidFd(fd);
}

FdRingBuffer& LumoSocketBuffer::CheckedEntry(int index, int fd) {
  if (!IsInRange(index, fd)) CHECK(0);
  return fd_buffers_[fd];
}

void LumoSocketBuffer::SetRoute(int index, int fd, TeskL2SocketDriver* driver, uint32_t stream_id) {
  FdRingBuffer& entry = CheckedEntry(index, fd);
  kry::WriterLock lock(entry.lock_);
  entry.route = {index, driver, stream_id};
}

bool LumoSocketBuffer::AddNodeToBuffer(int index, int fd,
                                       std::unique_ptr<LumoSocketBufferNode>& node) {
  FdRingBuffer& entry = CheckedEntry(index, fd);
  kry::WriterLock lock(entry.lock_);
  entry.route = {index, node->socket_driver, node->stream_id};
  if (!CreateRingBuffer(index, fd)->push(node.get())) return false;
  const uint64_t length = node.release()->buffer_length;
  Slots()[index].consumed_buffer_size_ += length;
  entry.consumed_buffer_size_ += length;
  return true;
}

SendNodeRing* LumoSocketBuffer::CreateRingBuffer(int index, int fd) {
  FdRingBuffer& entry = fd_buffers_[fd];
  if (!entry.fd_ring_buffer) {
    entry.fd_ring_buffer = std::make_shared<SendNodeRing>();
    entry.consumed_buffer_size_ = 0;
    entry.quic_can_write_ = true;
    const uint32_t active_fd_count = ++Slots()[index].active_fd_count_;
    SOCKET_LOG_INFO(fd) << "buffer_index=" << index << ", active_fd_count = " << active_fd_count;
  }
  return entry.fd_ring_buffer.get();
}

bool LumoSocketBuffer::DeleteRingBuffer(int index, int fd) {
  FdRingBuffer& entry = CheckedEntry(index, fd);
  kry::WriterLock lock(entry.lock_);
  entry.route = {};
  entry.quic_can_write_ = true;
  entry.buffer_can_write_ = true;
  const std::shared_ptr<SendNodeRing> ring = std::move(entry.fd_ring_buffer);
  if (!ring) return false;

  const uint32_t dropped = entry.consumed_buffer_size_.exchange(0);
  if (!ring->is_empty()) {
    SOCKET_LOG_INFO(fd) << "Warning, drop unsend buffer data, buffer_index=" << index
                        << ", ring_buffer_node_count=" << ring->count()
                        << ", drop data size=" << dropped << ", fd_consumed_buffer_size=" << dropped
                        << ", thread_buffer_size=" << Slots()[index].consumed_buffer_size_;
  }
  CountRingOut(index, fd, dropped);
  return true;
}

void LumoSocketBuffer::CountRingOut(int index, int fd, uint32_t dropped) {
  constexpr char kOperation[] = "DeleteRingBuffer";
  ThreadBuffer& slot = Slots()[index];
  if (slot.active_fd_count_ > 0) {
    --slot.active_fd_count_;
  } else {
    SOCKET_LOG_LINE(g_LogSocketInfo.get() != 0, "Info", fd, kOperation)
        << "Warning invalid active_fd_count_=" << slot.active_fd_count_
        << ", buffer_index=" << index;
  }
  const uint32_t held = slot.consumed_buffer_size_.fetch_sub(dropped);
  if (held >= dropped) return;
  SOCKET_LOG_LINE(true, "Error", fd, kOperation)
      << "invalid consumed_buffer_size_=" << held << ", released_buffer_size=" << dropped
      << ", buffer_index=" << index;
  CHECK(0 && "invalid consumed_buffer_size_");
}

bool LumoSocketBuffer::OnThreadSendData(int index, int fd, uint32_t sent) {
  const uint32_t held = Slots()[index].consumed_buffer_size_.fetch_sub(sent);
  if (held < sent) {
    SOCKET_LOG_ERROR(fd) << "consumed_buffer_size_= " << held << ", send_buffer_size=" << sent;
    CHECK(0 && "invalid consumed_buffer_size_");
  }
  return true;
}

void LumoSocketBuffer::GetNodeAllocationParameter(int index, int fd,
                                                  NodeAllocationParameter& parameter) {
  FdRingBuffer& entry = CheckedEntry(index, fd);
  const ThreadBuffer& slot = Slots()[index];
  kry::ReaderLock lock(entry.lock_);
  parameter.fd_count = slot.active_fd_count_;
  parameter.thread_buffer_size = slot.consumed_buffer_size_;
  parameter.ring_buffer_count = entry.fd_ring_buffer ? entry.fd_ring_buffer->count() : 0;
  parameter.ring_buffer_size = entry.consumed_buffer_size_;
}

bool LumoSocketBuffer::GetQuicCanWrite(int index, int fd) {
  return CheckedEntry(index, fd).quic_can_write_;
}

std::atomic<bool>& LumoSocketBuffer::BufferCanWriteFlag(int index, int fd, const char* operation) {
  if (!IsInRange(index, fd)) {
    SOCKET_LOG_LINE(true, "Error", fd, operation)
        << "error: invalid parameter, buffer_index=" << index;
    CHECK(0 && "invalid parameter");
  }
  return fd_buffers_[fd].buffer_can_write_;
}

bool LumoSocketBuffer::SetBufferCanWrite(int index, int fd, bool can_write) {
  BufferCanWriteFlag(index, fd, __func__) = can_write;
  return true;
}

bool LumoSocketBuffer::GetBufferCanWrite(int index, int fd) {
  return BufferCanWriteFlag(index, fd, __func__);
}

uint32_t LumoSocketBuffer::GetConsumedWriteBufferSize(int index, int fd) {
  if (IsInRange(index, fd)) return fd_buffers_[fd].consumed_buffer_size_;
  SOCKET_LOG_ERROR(fd) << "invalid parameters: buffer_index=" << index << ", fd=" << fd;
  return 0;
}
