#pragma once

#include <map>
#include <memory>
#include <vector>

#include "include/orvel/mutex.h"
#include "service/statistic/reporter.h"

namespace base {
class MessageLoop;
template <typename Signature>
class Callback;
template <typename T>
struct DefaultSingletonTraits;
}  // namespace base

class ControlTimer;

// The reporting interval of each item in seconds. An item with 0 is never asked for.
using ConfigureSet = std::map<StatisticItem, unsigned>;

// Asks the reporters for their figures at the configured intervals, on its own thread "Statistic".
// The one instance lives until the process ends.
class ReportControl {
 public:
  static ReportControl* GetInstance();

  ReportControl(const ReportControl&) = delete;
  ReportControl& operator=(const ReportControl&) = delete;

  // Starts the timers. Called once, at start-up.
  void Init(ConfigureSet set);

  // Registers `reporter` for the `n` StatisticItem values that follow, unless statistics are off.
  // Any thread may call it. There is no way to unregister.
  void RegisterReporter(IReporter* reporter, int n, ...);

  // Writes a report of `len` bytes into the counters. False for an item that has none. Any thread.
  static bool RecordData(StatisticItem item, int len, const void* data);

  // Starts the thread "snmp_sub_agent" unless SNMP is off. Defined in the library service_snmp.
  void StartSubSnmpAgent(unsigned gateway_port, unsigned master_agent_port);

  // Items cannot be switched one by one; these do nothing.
  void EnableStatisticItem(StatisticItem, base::Callback<void()>*) {}
  void DisableStatisticItem(StatisticItem) {}

  base::MessageLoop* GetLoop() const { return loop_; }

 private:
  friend class ControlTimer;
  friend struct base::DefaultSingletonTraits<ReportControl>;

  ReportControl();
  ~ReportControl();

  void DoInit(ConfigureSet set);
  void OnTimerEvent(unsigned interval);
  std::vector<IReporter*> ReportersOf(StatisticItem item);

  // By interval; "Statistic" thread only.
  std::map<unsigned, std::unique_ptr<ControlTimer>> timers_;
  std::map<unsigned, std::vector<StatisticItem>> items_;

  std::map<StatisticItem, std::vector<IReporter*>> reporters_;
  base::MessageLoop* const loop_;
  kry::Mutex reporters_mutex_;
};
