#include <utility>

#include "base/message_loop/message_loop.h"
#include "common/SharedOutInterface/socket_log.h"
#include "common/appSocket/socket/lumo_base_socket.h"
#include "common/appSocket/socket/socket_address.h"
#include "common/appSocket/socket/socket_evt_observer_interface.h"
#include "common/util/parameters.h"

// One hold of the lock, so that the poller and the observers see all events in the same order, and
// an event that clears a bit cannot slip in behind the forced ones of a close.
void LumoBaseSocket::SocketEvtNotify(int event, int flag, bool force) {
  SOCKET_LOG_DEBUG(socket_fd_) << "smid=" << GetStreamId() << " evt=" << event << " flg=" << flag
                               << " IsClosing=" << IsClosing();
  kry::StackLock lock(socket_lock_);
  if ((IsClosing() && !force) || close_notified_) return;
  if (event == kSocketEvtReadable) socket_poller_.UpdateReadStatus_nts(flag);
  if (event == kSocketEvtWritable) socket_poller_.UpdateWriteStatus_nts(flag);
  NotifyObserversLocked(event, flag);
}

void LumoBaseSocket::SocketEvtNotify(int event, int flag, const net::IPEndPoint& peer) {
  if (event != kSocketEvtClosed) SocketEvtNotify(event, flag, false);
  sockaddr address{};
  socklen_t length = 0;
  if (!WriteSocketAddress(peer, &address, &length)) {
    SOCKET_LOG_ERROR(socket_fd_) << "failed because of addr error, remote_addr=" << peer.ToString();
    return;
  }
  const SocketEvtCallback callback = [this] {
    kry::StackLock lock(settings_lock_);
    return evt_callback_;
  }();
  SOCKET_LOG_DEBUG(socket_fd_) << "evt=" << event << ", flag=" << flag
                               << ", addr=" << peer.ToString() << " work_mode_=" << work_mode_
                               << " evt_callback_null=" << callback.is_null();
  if (callback) callback.Run(event, flag, address);
}

void LumoBaseSocket::UpdateSocketCanReadEvt(int count) {
  base::MessageLoop* const current = base::MessageLoop::current();
  SOCKET_LOG_DEBUG(socket_fd_) << "message_loop=" << current;
  if (IsTcpSocket() ? enabled_fetch_tcp_data() : enabled_fetch_udp_data()) RecvDataToBuffer();
  available_data_count_ = count;

  base::MessageLoop* loop = runtime_thread_;
  if (loop) {
    CHECK(IsUdpSocket() || loop == current);
  } else if (count != 0) {
    runtime_thread_.compare_exchange_strong(loop, current);
  }
}

void LumoBaseSocket::UpdateSocketCanWriteEvt(bool writable) {
  SocketEvtNotify(kSocketEvtWritable, writable, false);
}

void LumoBaseSocket::NotifyClosed() {
  kry::StackLock lock(socket_lock_);
  close_notified_ = true;
  socket_poller_.UpdateReadStatus_nts(1);
  socket_poller_.UpdateWriteStatus_nts(1);
  NotifyObserversLocked(kSocketEvtClosed, 1);
  // They know sockets by descriptor, and this one is about to be another socket's.
  socket_evt_observers_.clear();
}

void LumoBaseSocket::NotifyAllSocketEvtObserver(int event, int flag) {
  kry::StackLock lock(socket_lock_);
  NotifyObserversLocked(event, flag);
}

void LumoBaseSocket::NotifyObserversLocked(int event, int flag) {
  for (const Observer& entry : socket_evt_observers_) {
    if (const auto observer = entry.handle.lock()) observer->NotifyEvt(this, event, flag);
  }
}

int LumoBaseSocket::AddSocketEvtObserver(
    const std::shared_ptr<SocketEvtObserverInterface>& observer) {
  kry::StackLock lock(socket_lock_);
  if (close_notified_) {
    observer->NotifyEvt(this, kSocketEvtClosed, 1);
  } else {
    socket_evt_observers_.push_back({observer.get(), observer});
  }
  return 0;
}

int LumoBaseSocket::RemoveSocketEvtObserver(const SocketEvtObserverInterface* observer) {
  SOCKET_LOG_DEBUG(socket_fd_) << " obv=" << observer;
  kry::StackLock lock(socket_lock_);
  std::erase_if(socket_evt_observers_, [observer](const Observer& entry) {
    return entry.identity == observer || entry.handle.expired();
  });
  return 0;
}

int LumoBaseSocket::doPoller(SockePollerSyncObject* waiter, uint32_t events) {
  return socket_poller_.AddSyncPoller(waiter, events);
}

int LumoBaseSocket::RemovePoller(SockePollerSyncObject* waiter) {
  return socket_poller_.RemoveSyncPoller(waiter);
}

int LumoBaseSocket::CancelPoller(base::MessageLoop* loop) {
  return socket_poller_.CancelPoller(loop);
}

void LumoBaseSocket::RegisterSocketEvtCallback(const SocketEvtCallback& callback) {
  SOCKET_LOG_INFO(socket_fd_);
  ReplaceEvtCallback(callback);
}

void LumoBaseSocket::CancelSocketEvtCallback() {
  SOCKET_LOG_INFO(socket_fd_);
  ReplaceEvtCallback({});
}

// The old one leaves with the argument, so what it has bound is destroyed outside the lock.
void LumoBaseSocket::ReplaceEvtCallback(SocketEvtCallback callback) {
  kry::StackLock lock(settings_lock_);
  std::swap(evt_callback_, callback);
}
