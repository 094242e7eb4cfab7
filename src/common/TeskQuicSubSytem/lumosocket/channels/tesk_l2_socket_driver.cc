#include "common/TeskQuicSubSytem/lumosocket/channels/tesk_l2_socket_driver.h"

#include <algorithm>
#include <cerrno>
#include <ostream>
#include <vector>

#include "base/bind.h"
#include "base/message_loop/message_loop.h"
#include "common/SharedOutInterface/socket_log.h"
#include "common/TeskQuicSubSytem/lumosocket/lumo_socket_manager_if.h"
#include "common/TeskQuicSubSytem/lumosocket/lumo_socket_node.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_data_stream.h"

namespace {

struct StreamName {
  uint64_t connection_id;
  uint32_t stream_id;
};

std::ostream& operator<<(std::ostream& os, const StreamName& name) {
  return os << "connection_id = 0x" << std::hex << name.connection_id << std::dec
            << ", stream_id=" << name.stream_id;
}

// A socket that hears of one stream may close others.
std::vector<uint32_t> Snapshot(const std::unordered_set<uint32_t>& stream_ids) {
  return {stream_ids.begin(), stream_ids.end()};
}

}  // namespace

TeskL2SocketDriver::TeskL2SocketDriver(LumoSocketManagerIf* socket_manager, lumoSocketNode* node)
    : socket_manager_(socket_manager), lumo_socket_node_(node) {}

uint64_t TeskL2SocketDriver::connection_id() const {
  return lumo_socket_node_->getQuicConnectionId();
}

void TeskL2SocketDriver::CheckRunOnNodeLoop() const {
  CHECK(lumo_socket_node_->GetProtocolRunTime() == base::MessageLoop::current());
}

// errno is set last, because logging may change it.
int TeskL2SocketDriver::writev(int fd, uint32_t stream_id, const iovec* iov, int count) {
  CheckRunOnNodeLoop();
  net::TeskQuicDataStream* stream = GetStreamByStreamId(stream_id);
  if (!stream) {
    SOCKET_LOG_ERROR(fd) << "error, stream is not avaialble, stream_id=" << stream_id
                         << ", low_layer_blocked_=" << low_layer_blocked_;
    errno = EPROTO;
    return 0;
  }
  const int taken = std::max(stream->sendData(iov, count), 0);
  const bool closed = taken == 0 && stream->write_side_closed();
  if (closed) {
    SOCKET_LOG_ERROR(fd) << "error, write data to closed socket, stream_id=" << stream_id
                         << ", errno=" << EPROTO;
  }
  SOCKET_LOG_DEBUG(fd) << "stream_id=" << stream_id << ", send_count=" << taken;
  errno = closed ? EPROTO : 0;
  return taken;
}

int TeskL2SocketDriver::readv(int fd, uint32_t stream_id, const iovec* iov, int count) {
  CheckRunOnNodeLoop();
  net::TeskQuicDataStream* stream = GetStreamByStreamId(stream_id);
  if (!stream) {
    const int error = errno;
    SOCKET_LOG_ERROR(fd) << "stream is not available, stream_id=" << stream_id;
    errno = error;
    return 0;
  }
  const int size = stream->readData(iov, count);
  SOCKET_LOG_DEBUG(fd) << "stream_id=" << stream_id << ", recv_count=" << size
                       << ", current_loop=" << base::MessageLoop::current();
  return size;
}

int TeskL2SocketDriver::peek(uint32_t stream_id, const iovec* iov, int count) {
  CheckRunOnNodeLoop();
  net::TeskQuicDataStream* stream = GetStreamByStreamId(stream_id);
  return stream ? stream->peekData(iov, count) : 0;
}

net::TeskQuicDataStream* TeskL2SocketDriver::createStream() {
  return lumo_socket_node_->CreateStream();
}

int TeskL2SocketDriver::closeStream(uint32_t stream_id) {
  return lumo_socket_node_->CloseStream(stream_id);
}

void TeskL2SocketDriver::DeleteClosedStream(uint32_t stream_id) {
  CHECK(lumo_socket_node_);
  lumo_socket_node_->DeleteClosedStream(stream_id);
  SOCKET_LOG_INFO(0) << "done, stream_id=" << stream_id;
}

net::TeskQuicDataStream* TeskL2SocketDriver::GetStreamByStreamId(uint32_t stream_id) {
  return lumo_socket_node_->GetStreamByStreamId(stream_id);
}

int TeskL2SocketDriver::GetAvailableDataCount(uint32_t stream_id) {
  return lumo_socket_node_->GetAvailableDataCount(stream_id);
}

int TeskL2SocketDriver::GetCanWriteBufferSize(uint32_t stream_id) {
  return lumo_socket_node_->GetCanWriteBufferSize(stream_id);
}

void TeskL2SocketDriver::BindSocketStream(uint32_t stream_id) {
  stream_set_.insert(stream_id);
  SOCKET_LOG_INFO(0) << "add stream_id=" << stream_id
                     << ", to stream_set_ successfully, stream_set_ size=" << stream_set_.size();
}

void TeskL2SocketDriver::onRead(net::TeskQuicDataStream* stream, int available) {
  SOCKET_LOG_DEBUG(0) << "stream_id=" << stream->id() << ", availableCount=" << available;
  const std::shared_ptr<void> socket = stream->getDelegateData();
  socket_manager_->onDataIn(lumo_socket_node_, stream, available, socket.get());
}

void TeskL2SocketDriver::dataSendCanWriteCb(uint32_t stream_id) {
  SOCKET_LOG_DEBUG(0) << StreamName{connection_id(), stream_id};
  UpdateBandWidth();
  socket_manager_->dataSendCanWrite(connection_id(), stream_id);
}

void TeskL2SocketDriver::OnCloseStream(uint32_t stream_id) {
  SOCKET_LOG_DEBUG(0) << "stream_id=" << stream_id;
  if (IsApplicationStream(stream_id)) socket_manager_->OnClosedStream(connection_id(), stream_id);
  if (stream_set_.erase(stream_id) == 0) return;
  SOCKET_LOG_INFO(0) << "remove stream_id=" << stream_id
                     << ", from stream_set_ successfully, stream_set_ size=" << stream_set_.size();
}

void TeskL2SocketDriver::Reset() {
  SOCKET_LOG_INFO(0) << "connection_id = 0x" << std::hex << connection_id();
  for (const uint32_t stream_id : Snapshot(stream_set_)) {
    SOCKET_LOG_DEBUG(0) << StreamName{connection_id(), stream_id};
    socket_manager_->ConnectionReset(connection_id(), stream_id);
  }
  stream_set_.clear();
  socket_manager_->ClearConnectionCtrlInforWithoutStream(connection_id());
}

void TeskL2SocketDriver::OnConnectionTimeoutNotify() {
  low_layer_blocked_ = true;
  base::MessageLoop::current()->PostTask(
      FROM_HERE,
      base::Bind(&TeskL2SocketDriver::ConnectionTimeoutNotify, weak_factory_.GetWeakPtr()));
}

void TeskL2SocketDriver::ConnectionTimeoutNotify() {
  SOCKET_LOG_INFO(0) << "connection_id = 0x" << std::hex << connection_id();
  for (const uint32_t stream_id : Snapshot(stream_set_)) {
    SOCKET_LOG_DEBUG(0) << StreamName{connection_id(), stream_id};
    socket_manager_->OnConnectionTimeoutNotify(connection_id(), stream_id);
  }
  low_layer_blocked_ = false;
}

void TeskL2SocketDriver::BlockSocketWrite(uint32_t stream_id) {
  SOCKET_LOG_DEBUG(0) << StreamName{connection_id(), stream_id};
  socket_manager_->BlockSocketWrite(connection_id(), stream_id);
  SetBandWidth(0);
}

void TeskL2SocketDriver::SocketCanWrite(uint32_t stream_id, int fd) {
  SOCKET_LOG_DEBUG(0) << StreamName{connection_id(), stream_id} << ", fd=" << fd;
  socket_manager_->SocketCanWrite(connection_id(), stream_id, fd);
}

void TeskL2SocketDriver::SocketBufferSendDone(uint32_t stream_id) {
  UpdateBandWidth();
  SOCKET_LOG_DEBUG(0) << StreamName{connection_id(), stream_id};
  socket_manager_->SocketBufferSendDone(connection_id(), stream_id);
}

void TeskL2SocketDriver::SetCongestionWindow(uint64_t window) {
  congestion_window_in_bytes_ = window;
  SOCKET_LOG_DEBUG(0) << "congestion_window_in_bytes_=" << window;
}

void TeskL2SocketDriver::SetBandWidth(uint64_t bytes) {
  avaliable_bandwidth_in_bytes_ = bytes;
  SOCKET_LOG_DEBUG(0) << "avaliable_bandwidth_in_bytes_=" << bytes;
}

// A window beyond the budget wraps the figure; no decision rests on it.
void TeskL2SocketDriver::UpdateBandWidth() {
  const double left = kBandwidthBudget - static_cast<double>(congestion_window_in_bytes_);
  avaliable_bandwidth_in_bytes_ = static_cast<uint64_t>(static_cast<int64_t>(left));
  SOCKET_LOG_DEBUG(0) << "avaliable_bandwidth_in_bytes_=" << avaliable_bandwidth_in_bytes_;
}
