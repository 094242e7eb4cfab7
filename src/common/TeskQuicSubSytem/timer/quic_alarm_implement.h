#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "net/quic/quic_alarm.h"

namespace base {
class MessageLoop;
}
namespace net {
class QuicClock;
}
namespace vos {
class TeskQuicTimerObject;
}

// A QUIC alarm driven by the timer queues of a thread. It never fires early, and about 5 ms late at
// most on an idle thread. Owned by its creator. The first Set or Cancel binds it to the calling
// thread, where it must be used and destroyed from then on, though not inside its own delegate.
class QuicAlarmImplement : public net::QuicAlarm {
 public:
  QuicAlarmImplement(std::unique_ptr<Delegate> delegate, const net::QuicClock* clock,
                     std::string_view name, bool is_client, uint64_t connection_id, int layer);
  ~QuicAlarmImplement() override;

  // Called by the timer queue when the timer expires.
  void RunAlarm();

  // Brings the timer in line with the deadline. `threadLoop` is the calling thread's loop.
  void RefreshOnQueueThread(base::MessageLoop* threadLoop);

  // Fatal on a thread other than the alarm's own, unless the check is switched off.
  bool CheckRunTime() const;
  static void EnabledThreadCheck(bool enabled) { thread_runtime_check_ = enabled; }

  bool Scheduled() const { return scheduled_; }
  const std::string& Name() const { return name_; }
  bool IsCient() const { return is_client_; }
  uint64_t ConnectionId() const { return connection_id_; }
  int LayerId() const { return layer_; }
  // Milliseconds, as of the last refresh.
  int64_t GetAlarmInterval() const { return interval_ms_; }

 protected:
  void SetImpl() override;
  void CancelImpl() override;

 private:
  int64_t MillisecondsToDeadline() const;

  static inline std::atomic<bool> thread_runtime_check_{true};
  static inline std::atomic<int> trace_timer_id_{0};

  const net::QuicClock* const clock_;
  base::MessageLoop* run_loop_ = nullptr;
  const std::string name_;
  const uint64_t connection_id_;
  // Shared only with a task that carries the timer to its own thread.
  std::shared_ptr<vos::TeskQuicTimerObject> timer_;
  int64_t interval_ms_ = 0;
  const int layer_;
  const int id_;
  uint32_t magic_counter_ = 1;
  const bool is_client_;
  bool scheduled_ = false;
};
