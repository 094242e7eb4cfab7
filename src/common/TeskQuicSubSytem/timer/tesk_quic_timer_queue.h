#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/TeskQuicSubSytem/timer/min_heap.h"

namespace base {
class MessageLoop;
}

class LogItem;
class QuicAlarmImplement;

// The category system:Alarm.
extern LogItem quic_alarm_log_;

namespace vos {

class TeskQuicTimerObject;
class TeskQuicTimerQueue;

// The timer queues of one thread, which owns this record.
struct TLSTimerInfor {
  // One for each alarm name, of which there are about a dozen. None is ever removed.
  std::vector<std::unique_ptr<TeskQuicTimerQueue>> queues;
  bool running = false;  // A refresh task is pending.
};

// The pending timers of one alarm name on one thread. One refresh task serves all queues of the
// thread every 5 ms, and stops while they are empty. Owned by the thread's TLSTimerInfor; that
// thread only.
class TeskQuicTimerQueue {
 public:
  // What an event's callback is given.
  struct HeapCbParam {
    uint32_t magic = 0;
    TeskQuicTimerQueue* queue = nullptr;
    TeskQuicTimerObject* timer = nullptr;
  };

  TeskQuicTimerQueue() = default;
  TeskQuicTimerQueue(const TeskQuicTimerQueue&) = delete;
  TeskQuicTimerQueue& operator=(const TeskQuicTimerQueue&) = delete;
  ~TeskQuicTimerQueue();

  // The calling thread's queue of that name, created on first use.
  static TeskQuicTimerQueue* GetThreadLocalTimerQueue(std::string_view name);

  // Schedules the timer for its interval, or cancels it when that is 0. From a thread other than
  // that of `loop`, this happens in a posted task.
  static void RunTimer(base::MessageLoop* loop, const std::shared_ptr<TeskQuicTimerObject>& timer);

  // Posts the refresh task unless it is pending. Null stands for the calling thread's record.
  static void StartTimerLoop(TLSTimerInfor* record);
  static void DoTimerLoop();
  static bool IsTimerLoopRunning();

  void AddTimer(TeskQuicTimerObject* timer);
  void CancelTimer(TeskQuicTimerObject* timer);
  // Fires the timers that are due, and returns their number.
  int RefreshTimerQueueLoop();

  bool IsEmpty() const { return min_heap_empty(&heap_); }
  size_t GetQueueTimerCount() const { return min_heap_size(&heap_); }
  void SetName(std::string_view name) { name_ = name; }
  void InitThreadLoop(base::MessageLoop* loop) { thread_loop_ = loop; }

 private:
  static void HeapTimerExpriedCallBack(void* argument);
  void TimerExpiredProcess(TeskQuicTimerObject* timer, uint32_t magic);
  event* AddInHeap(TeskQuicTimerObject* timer);
  void RemoveInHeap(event* e);
  bool CheckTimerObjThread(const TeskQuicTimerObject* timer) const;

  std::string name_;
  base::MessageLoop* thread_loop_ = nullptr;
  min_heap heap_;
};

// An alarm's place in a timer queue. Owned by the alarm; the alarm's thread only.
class TeskQuicTimerObject {
 public:
  explicit TeskQuicTimerObject(QuicAlarmImplement* alarm) : alarm_(alarm) {}
  TeskQuicTimerObject(const TeskQuicTimerObject&) = delete;
  TeskQuicTimerObject& operator=(const TeskQuicTimerObject&) = delete;

  // Null once the alarm is gone.
  QuicAlarmImplement* GetQuicAlarm() const { return alarm_; }
  void ForgetQuicAlarm() { alarm_ = nullptr; }

  const std::string& Name() const { return name_; }
  void SetName(std::string_view name) { name_ = name; }
  uint32_t GetId() const { return id_; }
  void SetId(uint32_t id) { id_ = id; }
  // Milliseconds; 0 for a timer that is to be cancelled.
  int64_t GetTimerInterval() const { return interval_ms_; }
  void SetTimerInterval(int64_t interval_ms) { interval_ms_ = interval_ms; }
  // Tells the current scheduling from earlier ones.
  uint32_t GetTimerExpiredMagic() const { return expired_magic_; }
  void SetTimerExpiredMagic(uint32_t magic) { expired_magic_ = magic; }
  TeskQuicTimerQueue* GetTimerQueue() const { return queue_; }
  void SetTimerQueue(TeskQuicTimerQueue* queue) { queue_ = queue; }
  base::MessageLoop* GetRunThread() const { return run_thread_; }
  void SetRunThread(base::MessageLoop* loop) { run_thread_ = loop; }

  // The event that is in the queue for this timer, or null.
  event* GetTimerHeapObj() const { return queued_event_; }
  void SaveTimerHeapObj(event* e) { queued_event_ = e; }
  void ClrTimerHeapObj() { queued_event_ = nullptr; }

 private:
  friend class TeskQuicTimerQueue;

  QuicAlarmImplement* alarm_;
  TeskQuicTimerQueue* queue_ = nullptr;
  base::MessageLoop* run_thread_ = nullptr;
  event* queued_event_ = nullptr;
  int64_t interval_ms_ = 0;
  uint32_t id_ = 1;
  uint32_t expired_magic_ = 0;
  // The queue fills these two each time it schedules the timer.
  event event_;
  TeskQuicTimerQueue::HeapCbParam callback_param_;
  std::string name_;
};

}  // namespace vos
