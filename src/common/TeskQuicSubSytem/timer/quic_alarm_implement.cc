#include "common/TeskQuicSubSytem/timer/quic_alarm_implement.h"

#include <algorithm>
#include <cinttypes>

#include "base/logging.h"
#include "base/message_loop/message_loop.h"
#include "common/TeskEpollSubSystem/thread_name.h"
#include "common/TeskQuicSubSytem/timer/tesk_quic_timer_queue.h"
#include "common/util/log_item.h"
#include "net/quic/quic_clock.h"

QuicAlarmImplement::QuicAlarmImplement(std::unique_ptr<Delegate> delegate,
                                       const net::QuicClock* clock, std::string_view name,
                                       bool is_client, uint64_t connection_id, int layer)
    : QuicAlarm(std::move(delegate)),
      clock_(clock),
      name_(name),
      connection_id_(connection_id),
      layer_(layer),
      id_(trace_timer_id_.fetch_add(1, std::memory_order_relaxed) + 1),
      is_client_(is_client) {}

QuicAlarmImplement::~QuicAlarmImplement() {
  if (!timer_) return;
  CheckRunTime();
  // With the thread check off this can be another thread; the timer then follows in a task.
  timer_->ForgetQuicAlarm();
  timer_->SetTimerInterval(0);
  vos::TeskQuicTimerQueue::RunTimer(run_loop_, timer_);
}

void QuicAlarmImplement::SetImpl() {
  LOG_CATEGORY(quic_alarm_log_, "QuicAlarm SetImpl ,id %d seted ,name is %s ", id_, name_.c_str());
  CHECK(deadline().IsInitialized());
  scheduled_ = true;
  RefreshOnQueueThread(base::MessageLoop::current());
}

void QuicAlarmImplement::CancelImpl() {
  LOG_CATEGORY(quic_alarm_log_, "QuicAlarm CancelImpl ,id %d Canceled ,name is %s ", id_,
               name_.c_str());
  scheduled_ = false;
  RefreshOnQueueThread(base::MessageLoop::current());
}

void QuicAlarmImplement::RunAlarm() {
  LOG_CATEGORY(quic_alarm_log_, "QuicAlarm RunAlarm ,id %d expired ,name is %s ", id_,
               name_.c_str());
  if (scheduled_) {
    LOG_IF(INFO, quic_alarm_log_) << name_ << " expired: connection_id = 0x" << std::hex
                                  << connection_id_ << std::dec << " layer= " << layer_
                                  << " IsClient= " << is_client_
                                  << " alarm interval=" << interval_ms_;
    Fire();
  }
  // An alarm that was set again has already scheduled its timer.
  if (!IsSet()) RefreshOnQueueThread(base::MessageLoop::current());
}

void QuicAlarmImplement::RefreshOnQueueThread(base::MessageLoop* threadLoop) {
  LOG_CATEGORY(quic_alarm_log_, "QuicAlarm ,id %d refresh ", id_);
  CheckRunTime();
  CHECK(threadLoop && "QuicAlarmImplement::RunOnQueueThread thread error");
  if (!run_loop_) {
    run_loop_ = threadLoop;
    timer_ = std::make_shared<vos::TeskQuicTimerObject>(this);
    timer_->SetName(name_);
    timer_->SetId(id_);
    timer_->SetRunThread(run_loop_);
  }
  if (run_loop_ != threadLoop) return;

  interval_ms_ = scheduled_ && IsSet() ? MillisecondsToDeadline() : 0;
  LOG_CATEGORY(quic_alarm_log_, "TeskQuicTimerQueue::set timer %s interval %" PRId64, name_.c_str(),
               interval_ms_);
  timer_->SetTimerInterval(interval_ms_);
  timer_->SetTimerExpiredMagic(magic_counter_);
  if (interval_ms_ != 0) ++magic_counter_;
  vos::TeskQuicTimerQueue::RunTimer(run_loop_, timer_);
}

// Rounded up, so that the alarm never fires early.
int64_t QuicAlarmImplement::MillisecondsToDeadline() const {
  constexpr int64_t kMicrosecondsPerMillisecond = 1000;
  const int64_t remaining = deadline().Subtract(clock_->Now()).ToMicroseconds();
  return (std::max<int64_t>(remaining, 1) - 1) / kMicrosecondsPerMillisecond + 1;
}

bool QuicAlarmImplement::CheckRunTime() const {
  if (!run_loop_ || run_loop_ == base::MessageLoop::current() || !thread_runtime_check_) {
    return true;
  }
  LOG(INFO) << "QuicAlarmImplement check running thread error ,name is " << name_
            << " LayerId=" << layer_ << " is_client_=" << is_client_ << " connection_id = 0x"
            << std::hex << connection_id_ << " current threadName: " << CurrentThreadName()
            << " it is created on " << LoopThreadName(run_loop_);
  CHECK(0 && "QuicAlarmImplement check running thread error ");
  return false;
}
