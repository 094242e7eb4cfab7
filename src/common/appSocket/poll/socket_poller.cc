#include "common/appSocket/poll/socket_poller.h"

#include <algorithm>

#include "base/logging.h"
#include "common/appSocket/api/lumo_socket_types.h"
#include "common/appSocket/poll/socke_poller_sync_object.h"
#include "include/orvel/mutex.h"

bool SocketPoller::JudgeNeedWakeUp(uint32_t mask) const {
  return (NeedWatchReadEvent(mask) && IsSocketCanRead()) ||
         (NeedWatchWriteEvent(mask) && IsSocketCanWrite()) ||
         (NeedWatchEdgeReadEvent(mask) && IsEdgeModeCanRead()) ||
         (NeedWatchEdgeWriteEvent(mask) && IsEdgeModeCanWrite());
}

void SocketPoller::UpdateReadWriteStatus(int event, int flag) {
  kry::StackLock lock(lock_);
  if (event == kSocketEvtReadable) UpdateReadStatus_nts(flag);
  if (event == kSocketEvtWritable) UpdateWriteStatus_nts(flag);
}

void SocketPoller::UpdateReadStatus_nts(int flag) { Update_nts(kReadable, kReadShadow, flag); }

void SocketPoller::UpdateWriteStatus_nts(int flag) { Update_nts(kWritable, kWriteShadow, flag); }

void SocketPoller::Update_nts(uint32_t bit, uint32_t shadow, bool set) {
  if (!set) {
    status_ &= ~(bit | shadow);
    return;
  }
  status_ |= bit;
  WakeUpPendingSyncObject_nts();
  status_ |= shadow;
}

void SocketPoller::WakeUpPendingSyncObject_nts() {
  for (const sync_waiting_object& entry : waiting_list_) {
    if (JudgeNeedWakeUp(entry.mask)) entry.waiter->WakeUp();
  }
}

int SocketPoller::AddSyncPoller(SockePollerSyncObject* waiter, uint32_t mask) {
  kry::StackLock lock(lock_);
  if (std::ranges::count(waiting_list_, waiter, &sync_waiting_object::waiter) > 0) {
    VLOG(0) << "SocketPoller::AddSyncPoller check duplicated failed";
    return -1;
  }
  waiting_list_.push_back({mask, waiter});
  if (!JudgeNeedWakeUp(mask)) return 0;
  waiter->WakeUp();
  return 1;
}

int SocketPoller::RemoveSyncPoller(SockePollerSyncObject* waiter) {
  kry::StackLock lock(lock_);
  return waiting_list_.remove_if([waiter](const auto& entry) { return entry.waiter == waiter; }) >
         0;
}

int SocketPoller::CancelPoller(base::MessageLoop* loop) {
  kry::StackLock lock(lock_);
  for (const sync_waiting_object& entry : waiting_list_) {
    if (entry.waiter->GetMessageLoop() != loop) continue;
    VLOG(0) << "SocketPoller::CancelPoller send signal";
    entry.waiter->WakeUp();
    return 1;
  }
  return 0;
}

void SocketPoller::WakeUpAllPendingWaitingThread() {
  kry::StackLock lock(lock_);
  for (const sync_waiting_object& entry : waiting_list_) entry.waiter->WakeUp();
}
