#include <atomic>
#include <utility>
#include <vector>

#include "base/message_loop/message_loop.h"
#include "common/SharedOutInterface/socket_log.h"
#include "common/TeskQuicSubSytem/lumosocket/channels/tesk_l2_socket_driver.h"
#include "common/TeskQuicSubSytem/lumosocket/lumo_socket_node.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_data_stream.h"
#include "common/appSocket/buffer/lumo_socket_buffer_scheduler.h"
#include "common/appSocket/manager/lumo_socket_manager.h"
#include "common/appSocket/socket/lumo_base_socket.h"
#include "common/util/parameters.h"

namespace {

std::atomic<base::TimeTicks (*)()> g_close_clock = nullptr;

base::TimeTicks CloseClockNow() {
  base::TimeTicks (*const now)() = g_close_clock;
  return now ? now() : base::TimeTicks::Now();
}

}  // namespace

TeskL2SocketDriver* LumoBaseSocket::GetDriver() const {
  const lumoSocketNode* node = lumo_socket_node_;
  return node ? node->getL2SocketDriver() : nullptr;
}

// Write flow.

int LumoBaseSocket::GetAvaliableWriteBufferSize() {
  const uint32_t stream_id = quic_stream_id_;
  const lumoSocketNode* node = lumo_socket_node_;
  if (stream_id == 0) {
    SOCKET_LOG_ERROR(socket_fd_) << "GetAvaliableWriteBufferSize quic_stream_id_:" << stream_id
                                 << " IsTcpSocket:" << IsTcpSocket();
    return 0;
  }
  if (!node) {
    // The same text, with the missing node in place of the stream id.
    SOCKET_LOG_ERROR(socket_fd_) << "GetAvaliableWriteBufferSize quic_stream_id_:"
                                 << static_cast<const void*>(node)
                                 << " IsTcpSocket:" << IsTcpSocket();
    return 0;
  }
  if (!enabled_buffer_tcp_data()) {
    TeskL2SocketDriver* driver = GetDriver();
    return driver && !stream_released_ ? driver->GetCanWriteBufferSize(stream_id) : 0;
  }
  if (!runtime_thread_) {
    SOCKET_LOG_ERROR(socket_fd_) << "GetAvaliableWriteBufferSize GetMessageLoop() is nullptr.";
    return 0;
  }
  const int size = GetSocketManager()->GetSocketBufferScheduler()->GetAvaliableWriteBufferSize(
      runtime_thread_, socket_fd_);
  SOCKET_LOG_DEBUG(socket_fd_) << "can_write_buffer=" << size;
  return size;
}

int LumoBaseSocket::GetAvailableDataSize() {
  if (IsListenSocket()) return CheckAcceptPendingSize();
  if (quic_stream_id_ == 0) return 0;
  kry::StackLock lock(recv_lock_);
  return GetAvailableDataCount();
}

void LumoBaseSocket::BlockSocketWrite(uint64_t connection_id, uint32_t stream_id) {
  SOCKET_LOG_DEBUG(socket_fd_) << StreamKey{connection_id, stream_id};
  UpdateSocketCanWriteEvt(false);
}

void LumoBaseSocket::SocketCanWrite(uint64_t connection_id, uint32_t stream_id) {
  if (IsClosingOrTimeWait() && IsNonblocking()) return;
  SOCKET_LOG_DEBUG(socket_fd_) << StreamKey{connection_id, stream_id};
  UpdateSocketCanWriteEvt(true);
}

void LumoBaseSocket::SocketBufferSendDone(uint64_t connection_id, uint32_t stream_id) {
  SOCKET_LOG_DEBUG(socket_fd_) << StreamKey{connection_id, stream_id};
  PostDeferredClose();
}

// The application's close.

bool LumoBaseSocket::CanClose() {
  SOCKET_LOG_DEBUG(socket_fd_) << "status=" << GetSocketStatus();
  const LumoSocketManager* manager = lumo_socket_manager_;
  if (!manager || !runtime_thread_ || IsClosing()) return true;
  return manager->GetSocketBufferScheduler()->IsFdBufferEmpty(runtime_thread_, socket_fd_);
}

uint64_t LumoBaseSocket::UnsentBytes() const {
  LumoSocketManager* const manager = lumo_socket_manager_;
  base::MessageLoop* const loop = runtime_thread_;
  if (!manager || !loop) return 0;
  const int unsent =
      manager->GetSocketBufferScheduler()->GetConsumedWriteBufferSize(loop, socket_fd_);
  return unsent > 0 ? static_cast<uint64_t>(unsent) : 0;
}

// Unread, these bytes would hold the connection's window, and a peer that waits for room on a
// stream before it reads our last bytes would keep the send ring, and so the close, waiting too.
void LumoBaseSocket::StopReading() {
  DropReceived();
  for (const BoundStream& bound : BoundStreams()) {
    PostToBoundStream(bound, [](net::TeskQuicDataStream& stream) { stream.StopReading(); });
  }
}

void LumoBaseSocket::SetCloseClockForTesting(base::TimeTicks (*now)()) { g_close_clock = now; }

void LumoBaseSocket::WatchClose() {
  base::MessageLoop* loop = runtime_thread_;
  if (const std::vector<BoundStream> bound = BoundStreams(); !loop && !bound.empty()) {
    loop = bound.front().loop;
  }
  if (!loop || !lumo_socket_manager_ || close_watch_started_.exchange(true)) return;
  PostToLoop(FROM_HERE, loop, [this, loop] {
    close_watch_loop_ = loop;
    close_watch_unsent_ = UnsentBytes();
    close_watch_progress_at_ = CloseClockNow();
    ScheduleCloseCheck();
  });
}

// The chain ends with the watch, or once the close has finished and the table no longer holds the
// socket.
void LumoBaseSocket::ScheduleCloseCheck() {
  PostToLoop(
      FROM_HERE, close_watch_loop_,
      [this] {
        CheckCloseProgress();
        if (close_watch_loop_) ScheduleCloseCheck();
      },
      kCloseCheckInterval);
}

void LumoBaseSocket::CheckCloseProgress() {
  if (!close_watch_loop_) return;
  const uint64_t unsent = UnsentBytes();
  const base::TimeTicks now = CloseClockNow();
  if (unsent < close_watch_unsent_) {
    close_watch_unsent_ = unsent;
    close_watch_progress_at_ = now;
  }
  if (unsent == 0) {
    close_watch_loop_ = nullptr;
    return;
  }
  if (now - close_watch_progress_at_ < kCloseWaitLimit) return;
  close_watch_loop_ = nullptr;
  SOCKET_LOG_INFO(socket_fd_) << "the peer took none of the unsent bytes for "
                              << kCloseWaitLimit.InSeconds()
                              << " s, so the streams are reset, unsent_buffer_size=" << unsent;
  ResetBoundStreams();
}

// The reset ends each stream at once. Its close event drops the send ring, and that finishes the
// application's close.
void LumoBaseSocket::ResetBoundStreams() {
  for (const BoundStream& bound : BoundStreams()) {
    PostToBoundStream(bound, [](net::TeskQuicDataStream& stream) { stream.GiveUp(); });
  }
}

int LumoBaseSocket::CloseSocket() {
  const uint32_t stream_id = quic_stream_id_;
  SOCKET_LOG_INFO(socket_fd_) << "begin, stream_id=" << stream_id;
  // The stream may report its close only after the descriptor has a new owner.
  CloseSendBuffer();
  if (stream_id == 0) {
    SOCKET_LOG_ERROR(socket_fd_) << "Socket without quic_stream_id_ is closed";
    return 0;
  }
  TeskL2SocketDriver* driver = GetDriver();
  if (!driver) {
    SOCKET_LOG_ERROR(socket_fd_) << "warning: p_socket_driver is nullptr";
    return -1;
  }
  RunOnLoopAndWait(FROM_HERE, runtime_thread_, [&] { CloseAndDeleteStream(driver, stream_id); });
  SOCKET_LOG_INFO(socket_fd_) << "end, stream_id=" << stream_id << ", total tx_cnt=" << tx_cnt_
                              << ", total rx_cnt=" << rx_cnt_
                              << ", unsend_buffer_size=" << unsend_buffer_size_
                              << ", unreceived_buffer_size=" << unreceived_buffer_size_;
  return 0;
}

void LumoBaseSocket::CloseAndDeleteStream(TeskL2SocketDriver* driver, uint32_t stream_id) {
  // The node has dropped a stream whose close or reset it has reported.
  if (stream_released_.exchange(true)) return;
  SOCKET_LOG_DEBUG(socket_fd_) << "close stream,  stream_id = " << stream_id;
  driver->closeStream(stream_id);
  if (connection_reset_) return;
  if (const SOCKET_STATUS status = socket_status_; status == SOCKET_CLOSE_WAITING) {
    SOCKET_LOG_DEBUG(socket_fd_) << "delete stream object, stream_id = " << stream_id;
  } else {
    SOCKET_LOG_INFO(socket_fd_) << "warning: socket status error, fd=" << socket_fd_
                                << ", current status=" << status
                                << ", excepted status=" << SOCKET_CLOSE_WAITING;
  }
  driver->DeleteClosedStream(stream_id);
}

bool LumoBaseSocket::CloseSendBuffer() {
  kry::StackLock lock(send_lock_);
  const LumoSocketManager* manager = lumo_socket_manager_;
  base::MessageLoop* loop = runtime_thread_;
  if (std::exchange(send_buffer_closed_, true) || !manager || !loop) return false;
  LumoSocketBufferScheduler* scheduler = manager->GetSocketBufferScheduler();
  const bool had_data = !scheduler->IsFdBufferEmpty(loop, socket_fd_);
  if (had_data) unsend_buffer_size_ = scheduler->GetConsumedWriteBufferSize(loop, socket_fd_);
  scheduler->CloseFdBuffer(loop, socket_fd_);
  return had_data;
}

// The end of the stream.

void LumoBaseSocket::OnClosedStream(uint64_t connection_id, uint32_t stream_id) {
  const StreamKey key{connection_id, stream_id};
  SOCKET_LOG_DEBUG(socket_fd_) << key;
  stream_released_ = true;
  if (socket_status_.exchange(SOCKET_CLOSE_WAITING) == SOCKET_CLOSE_WAITING) {
    SOCKET_LOG_DEBUG(socket_fd_) << "alread in SOCKET_CLOSE_WAITING state";
    return;
  }
  SOCKET_LOG_INFO(socket_fd_) << key;
  SocketEvtNotify(kSocketEvtWritable, 1, true);
  SocketEvtNotify(kSocketEvtReadable, 1, true);
  if (CloseSendBuffer()) SocketBufferSendDone(connection_id, stream_id);
}

void LumoBaseSocket::ConnectionReset(uint64_t connection_id, uint32_t stream_id) {
  connection_reset_ = true;
  OnClosedStream(connection_id, stream_id);
  GetSocketManager()->RemoveConnectionSocketInfoMap(socket_fd_, connection_id, stream_id);
}

void LumoBaseSocket::OnConnectionTimeoutNotify(uint64_t /*connection_id*/, uint32_t /*stream_id*/) {
  if (!IsTcpSocket()) {
    SOCKET_LOG_ERROR(socket_fd_) << ", UDP socket should not reach here";
    return;
  }
  SOCKET_LOG_INFO(socket_fd_) << "";
  if (IsClosing()) {
    SOCKET_LOG_DEBUG(socket_fd_) << "alread in close state, state=" << GetSocketStatus();
    return;
  }
  // The status comes first, or a call that these events wake could go back to waiting.
  socket_status_ = SOCKET_CONN_TIMEOUT;
  SocketEvtNotify(kSocketEvtWritable, 1, true);
  SocketEvtNotify(kSocketEvtReadable, 1, true);
  PostDeferredClose();
}

void LumoBaseSocket::SocketIFUPNotify(uint64_t connection_id) {
  SOCKET_LOG_INFO(socket_fd_) << "connection_id = 0x" << std::hex << connection_id;
}
