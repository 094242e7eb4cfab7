#include "common/appSocket/poll/socke_poller_sync_object.h"

#include <chrono>

#include "base/logging.h"
#include "common/appSocket/poll/select_param.h"

int SockePollerSyncObject::Wait() {
  std::unique_lock lock(mutex_);
  const auto woken = [this] { return woken_; };
  if (timeout_ms_ == SELECT_PARAM::kNoTimeout) {
    wake_up_.wait(lock, woken);
    woken_ = false;
    return 1;
  }
  if (timeout_ms_ > 0 && !wake_up_.wait_for(lock, std::chrono::milliseconds(timeout_ms_), woken)) {
    VLOG(1) << "SockePollerSyncObject::Wait() timeout ";
  }
  return 0;
}

// The notice goes after the unlock: a waiter woken under it would at once wait again, for mutex_.
void SockePollerSyncObject::WakeUp() {
  {
    std::lock_guard lock(mutex_);
    woken_ = true;
  }
  wake_up_.notify_one();
}

void SockePollerSyncObject::WakeUpAll() {
  {
    std::lock_guard lock(mutex_);
    woken_ = true;
  }
  wake_up_.notify_all();
}
