#include "common/TeskEpollSubSystem/epoll_loop.h"

#include "base/byte_io.h"
#include "base/log_rate_limiter.h"
#include "base/logging.h"
#include "common/TeskEpollSubSystem/quic_socket_utils.h"
#include "common/orvel/system_util.h"
#include "common/util/parameters.h"
#include "service/statistic/report_control.h"

namespace net {
namespace {

constexpr int64_t kDefaultWaitInUs = 1'234'000'000;

}  // namespace

EpollLoop::EpollLoop() {
  ReportControl::GetInstance()->RegisterReporter(this, 1, kEpollLoopThroughput);
}

void EpollLoop::Initialize() {
  // Never destroyed: the receive thread waits in it until the process ends.
  if (!epoll_server_) epoll_server_ = std::make_unique<EpollServer>().release();
  epoll_server_->set_timeout_in_us(kDefaultWaitInUs);
}

void EpollLoop::startLoop() {
  for (;;) {
    VLOG(3) << "EpollLoop::startLoop... ";
    epoll_server_->WaitForEventsAndExecuteCallbacks();
    VLOG(3) << "EpollLoop::startLoop...out ";
  }
}

void EpollLoop::WaitForEvents() { epoll_server_->WaitForEventsAndExecuteCallbacks(); }

void EpollLoop::WakeUp() { epoll_server_->Wake(); }

int EpollLoop::AddFdInLoop(int fd, EpollFdType type, const IPEndPoint& address,
                           UdpSocketOwner* port) {
  if (fd != 0) {
    kry::WriterLock lock(table_lock_);
    table_[fd] = {.fd = fd, .fd_type_ = type, .address = address, .port = port};
  }
  LOG(INFO) << "EpollLoop::AddFdInLoop fd " << fd << ", real_fd=" << fd
            << ", ip port=" << address.port();
  return fd;
}

bool EpollLoop::register_callback(int index, int fd, void* argument, SocketEventCallback callback) {
  std::lock_guard watch_lock(watch_lock_);
  kry::WriterLock lock(table_lock_);
  const auto found = table_.find(fd);
  if (found == table_.end()) {
    LOG(INFO) << "EpollLoop::register_callback mapped_sys_fd error" << fd;
    CHECK(0 && "EpollLoop::register_callback mapped_sys_fd error");
  }
  epoll_fd_info& info = found->second;
  info.interface_index = index;
  info.callback = callback;
  info.argument = argument;

  uint32_t event_mask = EPOLLIN | EPOLLET;
  if (info.fd_type_ == FD_TYPE_RELAY || watching_writability_) event_mask |= EPOLLOUT;
  epoll_server_->RegisterFD(fd, this, event_mask);
  epoll_server_->Wake();
  return true;
}

bool EpollLoop::unregister_callback(int fd) {
  LOG(INFO) << "EpollLoop::unregister_callback fd " << fd;
  kry::WriterLock lock(table_lock_);
  if (!table_.contains(fd)) {
    LOG(INFO) << "EpollLoop::register_callback fd error" << fd;
    CHECK(0 && "EpollLoop::register_callback fd error");
  }
  epoll_server_->UnregisterFD(fd);
  return true;
}

bool EpollLoop::RemoveFdInLoop(int fd) {
  kry::WriterLock lock(table_lock_);
  if (table_.erase(fd) == 0) return false;
  LOG(INFO) << "EpollLoop::RemoveFdInLoop mapped_sys_fd=" << fd;
  return true;
}

int EpollLoop::close_fd(int fd) {
  LOG(INFO) << "EpollLoop::close_fd, mapped_fd=" << fd << ", real_sys_fd=" << fd;
  kry::WriterLock lock(table_lock_);
  if (table_.erase(fd) == 0) {
    LOG(INFO) << "EpollLoop::close_fd error:fd not found,close mapped_fd=" << fd
              << ", real_sys_fd=" << fd;
    return -1;
  }
  epoll_server_->UnregisterFD(fd);
  CloseSystemSocket(fd);
  return 0;
}

std::optional<epoll_fd_info> EpollLoop::GetEpollFdInfor(int fd) const {
  kry::ReaderLock lock(table_lock_);
  const auto found = table_.find(fd);
  if (found == table_.end()) return std::nullopt;
  return found->second;
}

int EpollLoop::send_socket_data(const char* mode_name, int fd, const char* data, int length,
                                const IPEndPoint& self_address, const IPEndPoint& peer_address,
                                const base::Callback<void(int)>& /*completion*/) {
  const std::optional<int> written = TryWrite(fd, data, length, self_address, peer_address);
  if (!written) return -1;

  DumpSentDatagram(mode_name, {data, static_cast<size_t>(length)});
  if (*written == length) return length;

  // The port sets the blocked flag once it has recorded the descriptor: set here, the flag could
  // be cleared by a writable event before the port knows whom to tell.
  LOG_IF(INFO, WITHIN_LOG_RATE()) << "EpollLoop::send_socket_data blocked mapped_sys_fd=" << fd
                                  << ", self_address=" << self_address.ToString()
                                  << ", peer_address=" << peer_address.ToString();
  return -1;
}

void EpollLoop::DumpSentDatagram(const char* mode_name, std::string_view datagram) {
  if (DumpAllL2Data.get() == 0) return;
  if (const auto frame = DumpL2DataPacketInfor(datagram)) {
    LOG(INFO) << "\t\t\t L2Packet L1(send):connection_id = 0x\t" << std::hex << frame->connection_id
              << std::dec << "\tseq:\t" << frame->sequence << "\tlen:\t" << frame->length << "\t"
              << mode_name;
  }
}

void EpollLoop::send_socket_batch(const char* mode_name, int fd, const IPEndPoint& self_address,
                                  std::span<OutgoingPacket> packets) {
  if (!TryWriteBatch(fd, self_address, packets)) {
    for (OutgoingPacket& packet : packets) packet.result = {WRITE_ERROR, -1};
    return;
  }
  for (const OutgoingPacket& packet : packets) {
    const bool whole = packet.result.status == WRITE_OK &&
                       static_cast<size_t>(packet.result.bytes_written) == packet.length;
    if (packet.result.status == WRITE_OK) DumpSentDatagram(mode_name, {packet.data, packet.length});
    LOG_IF(INFO, !whole && WITHIN_LOG_RATE())
        << "EpollLoop::send_socket_data blocked mapped_sys_fd=" << fd
        << ", self_address=" << self_address.ToString()
        << ", peer_address=" << packet.peer_address->ToString();
  }
}

bool EpollLoop::TryWriteBatch(int fd, const IPEndPoint& self_address,
                              std::span<OutgoingPacket> packets) {
  kry::ReaderLock lock(table_lock_);
  const auto found = table_.find(fd);
  if (found == table_.end()) {
    LOG(INFO) << "error: EpollLoop::send_socket_data mapped_sys_fd=" << fd
              << ", self_address=" << self_address.ToString();
    return false;
  }
  if (disabled_ue_net.get() > 0) return false;
  if (found->second.address != self_address) {
    LOG(ERROR) << "EpollLoop::send_socket_data mapped_sys_fd= " << fd
               << ", send address error, self addr=" << self_address.ToString();
    return false;
  }
  QuicSocketUtils::WritePackets(fd, self_address.address(), packets);
  for (const OutgoingPacket& packet : packets) {
    if (packet.result.status == WRITE_OK) sent_.Add(packet.result.bytes_written);
  }
  return true;
}

std::optional<int> EpollLoop::TryWrite(int fd, const char* data, int length,
                                       const IPEndPoint& self_address,
                                       const IPEndPoint& peer_address) {
  kry::ReaderLock lock(table_lock_);
  const auto found = table_.find(fd);
  if (found == table_.end()) {
    LOG(INFO) << "error: EpollLoop::send_socket_data mapped_sys_fd=" << fd
              << ", self_address=" << self_address.ToString()
              << ", peer_address=" << peer_address.ToString();
    return std::nullopt;
  }
  if (disabled_ue_net.get() > 0) return std::nullopt;
  if (found->second.address != self_address) {
    LOG(ERROR) << "EpollLoop::send_socket_data mapped_sys_fd= " << fd
               << ", send address error, self addr=" << self_address.ToString();
    return std::nullopt;
  }
  const WriteResult result =
      QuicSocketUtils::WritePacket(fd, data, length, self_address.address(), peer_address);
  if (result.status != WRITE_OK) return 0;
  sent_.Add(result.bytes_written);
  return result.bytes_written;
}

void EpollLoop::SetUdpSendBlocked() {
  udp_send_blocked_ = true;
  if (!watching_writability_) WatchUdpWritability(true);
}

void EpollLoop::WatchUdpWritability(bool watch) {
  std::lock_guard watch_lock(watch_lock_);
  if (watching_writability_.exchange(watch) == watch) return;
  if (!watch && udp_send_blocked_) {
    // A sender has just set the flag, and may have seen the watch still on.
    watching_writability_ = true;
    return;
  }
  kry::ReaderLock lock(table_lock_);
  for (const auto& [fd, info] : table_) {
    if (info.fd_type_ == FD_TYPE_RELAY) continue;
    if (watch) {
      epoll_server_->StartWrite(fd);
    } else {
      epoll_server_->StopWrite(fd);
    }
  }
}

std::optional<L2FrameTrace> EpollLoop::DumpL2DataPacketInfor(std::string_view datagram) {
  constexpr std::string_view kFrameMarker = "\xCD\xAB";  // L2FrameHeader::kMagic, little-endian.
  constexpr size_t kLengthSize = sizeof(L2FrameHeader::frame_length);
  if (!quic_protocol_encrypt_disabled()) return std::nullopt;

  const size_t marker = datagram.find(kFrameMarker, kLengthSize);
  if (marker == std::string_view::npos) return std::nullopt;
  return PeekL2Frame(base::AsBytes(datagram.substr(marker - kLengthSize)));
}

void EpollLoop::Throughput::Add(uint64_t byte_count) {
  bytes.fetch_add(byte_count, std::memory_order_relaxed);
  datagrams.fetch_add(1, std::memory_order_relaxed);
}

void EpollLoop::DoReport(StatisticItem item) {
  CHECK(item == kEpollLoopThroughput && "Statistic type mismatch");
  const uint64_t figures[] = {sent_.bytes.exchange(0), received_.bytes.exchange(0),
                              sent_.datagrams.exchange(0), received_.datagrams.exchange(0)};
  SendValues(item, std::span(figures));
}

}  // namespace net
