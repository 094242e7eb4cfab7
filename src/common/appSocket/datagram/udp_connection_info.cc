#include "common/appSocket/datagram/udp_connection_info.h"

#include <algorithm>
#include <ostream>
#include <utility>

#include "base/message_loop/message_loop.h"
#include "common/SharedOutInterface/iov_node.h"
#include "common/SharedOutInterface/socket_log.h"
#include "common/TeskQuicSubSytem/lumosocket/channels/tesk_l2_socket_driver.h"
#include "common/TeskQuicSubSytem/lumosocket/lumo_socket_base.h"
#include "common/TeskQuicSubSytem/lumosocket/lumo_socket_node.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_data_stream.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_session.h"
#include "common/appSocket/agent/lumo_socket_agent.h"
#include "common/appSocket/buffer/lumo_socket_buffer_scheduler.h"
#include "common/appSocket/manager/lumo_socket_manager.h"
#include "common/appSocket/socket/connection_receive_bound.h"

UdpConnectionInfo::UdpConnectionInfo(net::TeskQuicDataStream* stream, lumoSocketNode* node,
                                     const net::IPEndPoint& remote,
                                     const net::IPEndPoint& proxy_target,
                                     const LumoBaseSocket& socket, int inner_fd)
    : socket_fd_(socket.GetSocketFd()),
      manager_(socket.GetSocketManager()),
      connection_id_(stream->connection_id()),
      stream_id_(stream->id()),
      stream_(stream->GetWeakPtr()),
      socket_driver_(node->getL2SocketDriver()),
      protocol_runtime_(node->GetProtocolRunTime()),
      remote_addr_(remote),
      proxy_target_addr_(proxy_target),
      inner_fd_(inner_fd),
      udp_recv_ring_buffer_(LumoSocketBufferPool::kRingSlots),
      open_charge_(stream->TakeOpenCharge()) {
  if (inner_fd_ < 0) SOCKET_LOG_ERROR(socket_fd_) << "failed to allocated inner_fd_=" << inner_fd_;
  SOCKET_LOG_ONCE_INFO(socket_fd_) << *this << ", protocol_runtime=" << protocol_runtime_;
  manager_->GetSocketBufferPool()->NotifyAddSocketFd();
}

UdpConnectionInfo::~UdpConnectionInfo() {
  ReleaseSendRing();
  if (used_recv_buffer_size_ > 0) {
    SOCKET_LOG_INFO(socket_fd_) << "drop unreceived buffer data, size=" << used_recv_buffer_size_;
  }
  ClearRecvRingBuffer();
  // What a fetch that read nothing was charged.
  if (const uint64_t left = drain_charge_.exchange(0)) {
    ConnectionReceiveBound::GiveBackLastDrain(open_charge_, left);
  }
  manager_->GetSocketBufferPool()->NotifyDeleteSocketFd();
}

bool UdpConnectionInfo::OnOwnLoop() const {
  return base::MessageLoop::current() == protocol_runtime_;
}

TeskL2SocketDriver* UdpConnectionInfo::GetSocketDriver() const {
  if (!closed()) return socket_driver_;
  const lumoSocketNode* node =
      manager_->GetLumoSocketBase()->getLumoSocketbyQuicConnectionID(connection_id_);
  if (!node) return nullptr;
  if (node->getL2SocketDriver() == socket_driver_) return socket_driver_;
  SOCKET_LOG_INFO(socket_fd_) << "inner_fd=" << inner_fd_
                              << " socket driver chagned, return nullptr, old_driver="
                              << socket_driver_ << ", new_driver=" << node->getL2SocketDriver();
  return nullptr;
}

bool UdpConnectionInfo::MarkClosed() {
  return socket_status_.exchange(SOCKET_CLOSE_WAITING) != SOCKET_CLOSE_WAITING;
}

net::TeskQuicDataStream* UdpConnectionInfo::BoundStream() const {
  net::TeskQuicDataStream* stream = socket_driver_->GetStreamByStreamId(stream_id_);
  return stream == stream_.get() ? stream : nullptr;
}

void UdpConnectionInfo::CloseAndDeleteStream() const {
  if (!BoundStream()) return;
  SOCKET_LOG_INFO(socket_fd_) << "close stream,  " << key();
  socket_driver_->closeStream(stream_id_);
  socket_driver_->DeleteClosedStream(stream_id_);
}

bool UdpConnectionInfo::IsSendRingEmpty() const {
  return manager_->GetSocketBufferScheduler()->IsFdBufferEmpty(protocol_runtime_, inner_fd_);
}

uint64_t UdpConnectionInfo::UnsentBytes() const {
  const int fd = inner_fd_;
  if (fd <= 0) return 0;
  const int unsent =
      manager_->GetSocketBufferScheduler()->GetConsumedWriteBufferSize(protocol_runtime_, fd);
  return unsent > 0 ? static_cast<uint64_t>(unsent) : 0;
}

void UdpConnectionInfo::ReleaseSendRing() {
  const int fd = inner_fd_.exchange(0);
  if (fd <= 0) return;
  manager_->GetSocketBufferScheduler()->CloseFdBuffer(protocol_runtime_, fd);
  SOCKET_LOG_ONCE_INFO(socket_fd_) << "release inner_fd=" << fd;
  LumoSocketAgent::GetInstance()->ReleaseSockectFd(fd);
}

bool UdpConnectionInfo::ReserveRoom(int length) const {
  return manager_->GetSocketBufferPool()->IsRecvBufferAvailable(socket_fd_, datagram_count(),
                                                                used_recv_buffer_size_, length);
}

void UdpConnectionInfo::PushDatagram(std::unique_ptr<iov_node> datagram) {
  used_recv_buffer_size_ += datagram->length;
  ++recv_packet_count_;
  const bool pushed = udp_recv_ring_buffer_.push(datagram.release());
  if (!pushed) SOCKET_LOG_ERROR(socket_fd_) << "no buffer to recv udp data !";
  CHECK(pushed);
}

// The lock keeps a reader from finding the ring empty just before it fills and overflows.
void UdpConnectionInfo::PushLastDatagram(std::unique_ptr<iov_node> datagram) {
  kry::StackLock lock(overflow_lock_);
  if (net::TeskQuicDataStream* const stream = stream_.get()) {
    withheld_.Withhold(*stream, net::UDP_PACKET_HEADSIZE + datagram->length);
  }
  ++last_count_;
  used_recv_buffer_size_ += LastDatagramCharge(datagram->length) - datagram->length;
  if (overflow_.empty() && udp_recv_ring_buffer_.count() < LumoSocketBufferPool::kMaxRingEntries) {
    return PushDatagram(std::move(datagram));
  }
  used_recv_buffer_size_ += datagram->length;
  ++recv_packet_count_;
  overflow_.push_back(std::move(datagram));
  ++overflow_count_;
}

bool UdpConnectionInfo::ChargeLastDrain(uint64_t bytes) {
  if (!open_charge_) return true;
  if (!ConnectionReceiveBound::TakeLastDrain(open_charge_, bytes)) return false;
  drain_charge_ += bytes;
  return true;
}

bool UdpConnectionInfo::KeepForReader(net::TeskQuicDataStream& stream) {
  kry::StackLock lock(overflow_lock_);
  const long held = datagram_count();
  if (held == 0 || record_charge_ > 0) return true;
  uint64_t drained = 0;
  for (long i = 0; i < held - last_count_; ++i) {
    iov_node* datagram = nullptr;
    const bool found = udp_recv_ring_buffer_.front_offset(i, datagram);
    CHECK(found);
    drained += LastDatagramCharge(datagram->length);
  }
  if (!ChargeLastDrain(drained)) return false;
  // A stream that the peer opened paid for its record as it opened.
  record_charge_ = open_charge_ ? 0 : RecordCharge(remote_addr_.ToString().size());
  uint64_t charge = record_charge_;
  uint64_t credit = 0;
  // Those fetched before the close are the oldest, and all in the ring.
  for (long i = 0; i < held - last_count_; ++i) {
    iov_node* datagram = nullptr;
    const bool found = udp_recv_ring_buffer_.front_offset(i, datagram);
    CHECK(found);
    charge += LastDatagramCharge(datagram->length) - datagram->length;
    credit += net::UDP_PACKET_HEADSIZE + datagram->length;
  }
  last_count_ = held;
  withheld_.Withhold(stream, credit);
  used_recv_buffer_size_ += static_cast<uint32_t>(charge);
  manager_->GetSocketBufferPool()->ReserveRecvBuffer(static_cast<uint32_t>(charge));
  return true;
}

iov_node* UdpConnectionInfo::Oldest() const {
  iov_node* datagram = nullptr;
  if (udp_recv_ring_buffer_.front(datagram)) return datagram;
  return overflow_.empty() ? nullptr : overflow_.front().get();
}

int UdpConnectionInfo::CopyDatagram(std::span<char> buffer) const {
  kry::StackLock lock(overflow_lock_);
  const iov_node* const datagram = Oldest();
  if (!datagram) return 0;
  return static_cast<int>(datagram->unread().copy(buffer.data(), buffer.size()));
}

void UdpConnectionInfo::DropDatagram() {
  std::unique_ptr<iov_node> datagram;
  uint32_t charge = 0;
  uint64_t drained = 0;
  bool last = false;
  {
    kry::StackLock lock(overflow_lock_);
    // Those of the close come last, and nothing comes after them.
    if (last_count_ > 0 && datagram_count() <= last_count_) {
      --last_count_;
      last = true;
    }
    iov_node* oldest = nullptr;
    if (udp_recv_ring_buffer_.pop(oldest)) {
      datagram.reset(oldest);
    } else if (!overflow_.empty()) {
      datagram = std::move(overflow_.front());
      overflow_.pop_front();
      --overflow_count_;
    } else {
      return;
    }
    if (last) {
      charge = LastDatagramCharge(datagram->length) - datagram->length;
      withheld_.GiveBack(net::UDP_PACKET_HEADSIZE + datagram->length);
      drained = std::min<uint64_t>(drain_charge_, LastDatagramCharge(datagram->length));
      drain_charge_ -= drained;
    }
    if (datagram_count() == 0) charge += std::exchange(record_charge_, 0);
  }
  if (drained > 0) ConnectionReceiveBound::GiveBackLastDrain(open_charge_, drained);
  charge += datagram->length;
  used_recv_buffer_size_ -= charge;
  manager_->GetSocketBufferPool()->UpdateRecvBufferSize(charge);
}

void UdpConnectionInfo::ClearRecvRingBuffer() {
  while (datagram_count() > 0) DropDatagram();
}

std::ostream& operator<<(std::ostream& stream, const UdpConnectionInfo& record) {
  return stream << "inner_fd=" << record.inner_fd_ << ", " << record.key()
                << ", remote_addr_=" << record.remote_addr_.ToString()
                << ", recv_packet_count_=" << record.recv_packet_count_;
}

std::ostream& operator<<(std::ostream& stream, const SocketInfoText& info) {
  return stream << "socket_info=( " << info.fd << ", " << info.key.connection_id << ", "
                << info.key.stream_id << " )";
}
