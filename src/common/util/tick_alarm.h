#pragma once

#include <atomic>
#include <cstdint>

// An alarm that counts ticks of the main loop and fires on that loop's thread. Any thread may set
// or cancel it. Its owner destroys it on the loop's thread, or while no check is running.
class TickAlarm {
 public:
  explicit TickAlarm(const char* name);
  TickAlarm(const TickAlarm&) = delete;
  TickAlarm& operator=(const TickAlarm&) = delete;
  virtual ~TickAlarm();

  // Fires at the check that is `ticks` from now; 0 means the next one. Replaces an earlier setting.
  void Set(unsigned ticks, bool repeat);
  void Cancel();
  void FireAlarm();

  // True from Set until the alarm first fires or is cancelled.
  bool armed() const { return armed_; }

 protected:
  virtual void OnTickAlarm() = 0;

 private:
  const uint32_t id_;
  std::atomic<bool> armed_ = false;
};

// Counts one tick and fires the alarms that are due, in the order of their construction.
void TestCaseTickUpdateCheck();
