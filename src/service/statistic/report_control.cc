/*
 * Asks registered reporters for their figures on timers that run on the "Statistic" message loop.
 * Init posts DoInit to that loop, which sets up one ControlTimer per interval; a timer calls
 * OnTimerEvent, and that calls DoReport for the items of its interval. RegisterReporter may come
 * from other threads, so the reporter lists have a mutex, while timers_ and items_ need none.
 */
#include "service/statistic/report_control.h"

#include <cstdarg>

#include "base/bind.h"
#include "base/logging.h"
#include "base/memory/singleton.h"
#include "base/message_loop/message_loop.h"
#include "base/time/time.h"
#include "base/timer/timer.h"
#include "common/util/module_threads.h"
#include "common/util/parameters.h"

// The timer of all items that share an interval. Owned by the ReportControl; "Statistic" thread
// only.
class ControlTimer {
 public:
  ControlTimer(ReportControl& control, unsigned interval) : control_(control), interval_(interval) {
    CHECK(base::MessageLoop::current() == control_.GetLoop());
    timer_.SetTaskRunner(control_.GetLoop()->task_runner());
    timer_.Start(FROM_HERE, base::TimeDelta::FromSeconds(interval), this, &ControlTimer::Fire);
  }

  void Fire() { control_.OnTimerEvent(interval_); }

 private:
  ReportControl& control_;
  const unsigned interval_;
  base::RepeatingTimer<ControlTimer> timer_;
};

ReportControl* ReportControl::GetInstance() {
  return base::Singleton<ReportControl, base::LeakySingletonTraits<ReportControl>>::get();
}

ReportControl::ReportControl() : loop_(kry::create_message_loop("Statistic")) { CHECK(loop_); }

ReportControl::~ReportControl() = default;

void ReportControl::Init(ConfigureSet set) {
  LOG(WARNING) << "ReportControl::Init";
  CHECK(loop_);
  // Posted because ControlTimer checks that it is built on this loop's thread. Unretained is
  // enough, as the instance is never destroyed.
  loop_->PostTask(FROM_HERE,
                  base::Bind(&ReportControl::DoInit, base::Unretained(this), std::move(set)));
}

void ReportControl::DoInit(ConfigureSet set) {
  for (const auto& [item, interval] : set) {
    if (interval == 0) continue;  // Such a timer would fire without pause.
    // Intervals of 60, 60 and 300 make two timers, the first of them for two items.
    std::unique_ptr<ControlTimer>& timer = timers_[interval];
    if (!timer) timer = std::make_unique<ControlTimer>(*this, interval);
    items_[interval].push_back(item);
  }
}

void ReportControl::RegisterReporter(IReporter* reporter, int n, ...) {
  if (!enabled_statistic()) return;
  LOG(WARNING) << "ReportControl::RegisterReporter";
  kry::StackLock lock(reporters_mutex_);
  va_list items;
  va_start(items, n);
  // Reads exactly n arguments, so passing fewer than n is undefined behaviour.
  for (int i = 0; i < n; ++i) {
    reporters_[static_cast<StatisticItem>(va_arg(items, int))].push_back(reporter);
  }
  va_end(items);
}

void ReportControl::OnTimerEvent(unsigned interval) {
  for (StatisticItem item : items_[interval]) {
    for (IReporter* reporter : ReportersOf(item)) reporter->DoReport(item);
  }
}

std::vector<IReporter*> ReportControl::ReportersOf(StatisticItem item) {
  kry::StackLock lock(reporters_mutex_);
  // A copy, so that the lock is free again while DoReport runs and a reporter may register from
  // there.
  return reporters_[item];
}
