#include "common/util/tick_alarm.h"

#include <list>
#include <map>
#include <mutex>

#include "base/lazy_instance.h"

namespace {

struct timer_expired_node {
  TickAlarm* alarm;
  unsigned remaining_ticks;
  unsigned reload_ticks;
  bool repeat;
};

// The alarms that are set. The one instance lives until the process ends; any thread may use it.
class AlarmTable {
 public:
  static AlarmTable& Get() {
    static constinit base::LeakyLazyInstance<AlarmTable> table;
    return table.Get();
  }

  void Set(uint32_t id, const timer_expired_node& node) {
    std::lock_guard lock(mutex_);
    alarm_expired_map[id] = node;
  }

  void Cancel(uint32_t id) {
    std::lock_guard lock(mutex_);
    alarm_expired_map.erase(id);
  }

  // One alarm's action may destroy another that is due at the same tick.
  void Forget(uint32_t id, TickAlarm* alarm) {
    std::lock_guard lock(mutex_);
    alarm_expired_map.erase(id);
    due_.remove(alarm);
  }

  void CountTick() {
    std::lock_guard lock(mutex_);
    for (auto entry = alarm_expired_map.begin(); entry != alarm_expired_map.end();) {
      entry = CountDown(entry->second) ? std::next(entry) : alarm_expired_map.erase(entry);
    }
  }

  TickAlarm* TakeDueAlarm() {
    std::lock_guard lock(mutex_);
    if (due_.empty()) return nullptr;
    TickAlarm* alarm = due_.front();
    due_.pop_front();
    return alarm;
  }

 private:
  // Returns whether the alarm stays set.
  bool CountDown(timer_expired_node& node) {
    if (node.remaining_ticks > 0) --node.remaining_ticks;
    if (node.remaining_ticks > 0) return true;
    due_.push_back(node.alarm);
    node.remaining_ticks = node.reload_ticks;
    return node.repeat;
  }

  std::mutex mutex_;
  std::map<uint32_t, timer_expired_node> alarm_expired_map;
  std::list<TickAlarm*> due_;
};

constinit std::atomic<uint32_t> g_next_alarm_id = 1;

}  // namespace

TickAlarm::TickAlarm(const char* /*name*/) : id_(g_next_alarm_id++) {}

TickAlarm::~TickAlarm() { AlarmTable::Get().Forget(id_, this); }

void TickAlarm::Set(unsigned ticks, bool repeat) {
  armed_ = true;
  AlarmTable::Get().Set(id_, {this, ticks, ticks, repeat});
}

void TickAlarm::Cancel() {
  armed_ = false;
  AlarmTable::Get().Cancel(id_);
}

void TickAlarm::FireAlarm() {
  armed_ = false;
  OnTickAlarm();
}

void TestCaseTickUpdateCheck() {
  AlarmTable& table = AlarmTable::Get();
  table.CountTick();
  while (TickAlarm* alarm = table.TakeDueAlarm()) alarm->FireAlarm();
}
