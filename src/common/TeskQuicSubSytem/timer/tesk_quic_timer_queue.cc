#include "common/TeskQuicSubSytem/timer/tesk_quic_timer_queue.h"

#include <algorithm>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/message_loop/message_loop.h"
#include "base/time/time.h"
#include "common/TeskEpollSubSystem/thread_name.h"
#include "common/TeskQuicSubSytem/timer/quic_alarm_implement.h"
#include "common/util/log_item.h"

LogItem quic_alarm_log_(LogItem::kInfo, "system", "Alarm", LogItem::kOff);

#define ALARM_LOG()                                                                                \
  LOG_IF(INFO, quic_alarm_log_) << quic_alarm_log_.Group() << ":" << quic_alarm_log_.Name() << " " \
                                << __func__ << " , "

namespace vos {
namespace {

constexpr int kRefreshIntervalMs = 5;
// As good as never, and far from overflowing the clock.
constexpr std::chrono::milliseconds kLongestInterval = std::chrono::years(1000);

// The queues end with their thread.
thread_local TLSTimerInfor tls_timer_infor;

void PostRefresh(const tracked_objects::Location& from_here) {
  base::MessageLoop::current()->PostDelayedTask(
      from_here, base::Bind(&TeskQuicTimerQueue::DoTimerLoop),
      base::TimeDelta::FromMilliseconds(kRefreshIntervalMs));
}

}  // namespace

TeskQuicTimerQueue::~TeskQuicTimerQueue() {
  while (event* const e = min_heap_pop(&heap_)) {
    TeskQuicTimerObject* const timer = static_cast<HeapCbParam*>(e->argument)->timer;
    timer->ClrTimerHeapObj();
    timer->SetTimerQueue(nullptr);
  }
}

TeskQuicTimerQueue* TeskQuicTimerQueue::GetThreadLocalTimerQueue(std::string_view name) {
  auto& queues = tls_timer_infor.queues;
  for (const auto& queue : queues) {
    if (queue->name_ == name) return queue.get();
  }
  TeskQuicTimerQueue* const queue =
      queues.emplace_back(std::make_unique<TeskQuicTimerQueue>()).get();
  queue->InitThreadLoop(base::MessageLoop::current());
  queue->SetName(name);
  ALARM_LOG() << "TeskQuicTimerQueue add timer queue name " << name << " on thread "
              << CurrentThreadName();
  return queue;
}

void TeskQuicTimerQueue::RunTimer(base::MessageLoop* loop,
                                  const std::shared_ptr<TeskQuicTimerObject>& timer) {
  if (!timer) return;
  if (loop != base::MessageLoop::current()) {
    loop->PostTask(FROM_HERE, base::Bind(&RunTimer, base::Unretained(loop), timer));
    return;
  }
  if (!timer->GetTimerQueue()) timer->SetTimerQueue(GetThreadLocalTimerQueue(timer->Name()));
  TeskQuicTimerQueue* const pTimerQueue = timer->GetTimerQueue();
  CHECK(pTimerQueue);
  if (timer->GetTimerInterval() == 0) return pTimerQueue->CancelTimer(timer.get());
  pTimerQueue->AddTimer(timer.get());
  StartTimerLoop(nullptr);
}

void TeskQuicTimerQueue::StartTimerLoop(TLSTimerInfor* record) {
  if (!record) record = &tls_timer_infor;
  if (record->running) return;
  ALARM_LOG() << " start system timer to do loop ";
  record->running = true;
  PostRefresh(FROM_HERE);
}

void TeskQuicTimerQueue::DoTimerLoop() {
  TLSTimerInfor& record = tls_timer_infor;
  // Callbacks append queues, and refill those already served. So the walk goes by index over the
  // queues it began with, and emptiness is judged only afterwards.
  const size_t queue_count = record.queues.size();
  for (size_t i = 0; i < queue_count; ++i) record.queues[i]->RefreshTimerQueueLoop();

  if (!std::ranges::all_of(record.queues, &TeskQuicTimerQueue::IsEmpty)) {
    return PostRefresh(FROM_HERE);
  }
  record.running = false;
  ALARM_LOG() << " stop system timer to save cpu";
}

bool TeskQuicTimerQueue::IsTimerLoopRunning() { return tls_timer_infor.running; }

int TeskQuicTimerQueue::RefreshTimerQueueLoop() {
  ALARM_LOG() << "TeskQuicTimerQueue::RefreshTimerQueueLoop (" << name_ << ") begin,heap size is "
              << GetQueueTimerCount();
  // On an overloaded thread, alarms that set themselves again would be due for ever.
  const size_t limit = GetQueueTimerCount();
  size_t count = 0;
  for (; count < limit && !IsEmpty() && min_heap_top(&heap_)->expiry <= gettime(); ++count) {
    const event* const e = min_heap_pop(&heap_);
    e->callback(e->argument);
  }
  if (count > 0) {
    ALARM_LOG() << "TeskQuicTimerQueue::RefreshTimerQueueLoop end ,heap size is "
                << GetQueueTimerCount() << " expired process count " << count;
  }
  ALARM_LOG() << "TeskQuicTimerQueue::RefreshTimerQueueLoop (" << name_ << ") end,heap size is "
              << GetQueueTimerCount();
  return static_cast<int>(count);
}

void TeskQuicTimerQueue::HeapTimerExpriedCallBack(void* argument) {
  // Copies, because the alarm may schedule its timer again.
  const HeapCbParam param = *static_cast<HeapCbParam*>(argument);
  const uint32_t id = param.timer->GetId();
  param.queue->TimerExpiredProcess(param.timer, param.magic);
  ALARM_LOG() << "TeskQuicTimerQueue::HeapTimerExpriedCallBack remove callback " << id
              << " magic= " << param.magic;
}

void TeskQuicTimerQueue::TimerExpiredProcess(TeskQuicTimerObject* timer, uint32_t magic) {
  timer->ClrTimerHeapObj();
  if (timer->GetTimerExpiredMagic() != magic) {
    LOG(INFO) << "TeskQuicTimerQueue::TimerExpiredProcess magic check error ,timer name is "
              << timer->Name();
    return;
  }
  if (QuicAlarmImplement* const alarm = timer->GetQuicAlarm()) alarm->RunAlarm();
}

void TeskQuicTimerQueue::AddTimer(TeskQuicTimerObject* timer) {
  CheckTimerObjThread(timer);
  RemoveInHeap(timer->GetTimerHeapObj());
  timer->SaveTimerHeapObj(AddInHeap(timer));
  LOG_IF(INFO, !timer->GetTimerHeapObj())
      << "TeskQuicTimerQueue::AddTimer error ,timer name is " << timer->Name();
}

void TeskQuicTimerQueue::CancelTimer(TeskQuicTimerObject* timer) {
  if (!timer || !CheckTimerObjThread(timer)) return;
  RemoveInHeap(timer->GetTimerHeapObj());
  timer->ClrTimerHeapObj();
  ALARM_LOG() << "TeskQuicTimerQueue::CancelTimer id " << timer->GetId();
}

event* TeskQuicTimerQueue::AddInHeap(TeskQuicTimerObject* timer) {
  const std::chrono::milliseconds interval(timer->GetTimerInterval());
  if (interval.count() <= 0) {
    LOG(INFO) << "TeskQuicTimerQueue::AddInHeap error,ms =" << interval.count();
    return nullptr;
  }
  timer->callback_param_ = {timer->GetTimerExpiredMagic(), this, timer};
  timer->event_ = {.expiry = gettime() + std::min(interval, kLongestInterval),
                   .timer_id = timer->GetId(),
                   .callback = &HeapTimerExpriedCallBack,
                   .argument = &timer->callback_param_};
  min_heap_push(&heap_, &timer->event_);
  ALARM_LOG() << "TeskQuicTimerQueue::AddInHeap id " << timer->GetId()
              << " ms =" << interval.count();
  return &timer->event_;
}

void TeskQuicTimerQueue::RemoveInHeap(event* e) {
  if (!e) return;
  min_heap_erase(&heap_, e);
  ALARM_LOG() << "TeskQuicTimerQueue::RemoveInHeap id " << e->timer_id;
}

bool TeskQuicTimerQueue::CheckTimerObjThread(const TeskQuicTimerObject* timer) const {
  if (timer->GetRunThread() == thread_loop_) return true;
  LOG(INFO) << "TeskQuicTimerQueue should run on " << LoopThreadName(thread_loop_)
            << " timer should run on" << LoopThreadName(timer->GetRunThread())
            << " check error ,timer name" << timer->Name();
  CHECK(0 && "TeskQuicTimerQueue::CheckTimerObjThread failed");
  return false;
}

}  // namespace vos
