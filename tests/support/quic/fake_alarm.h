#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/quic/quic_alarm.h"
#include "support/quic/fake_clock.h"

namespace test {

class FakeAlarmQueue;

// An alarm that fires when its queue runs, or when the test calls Fire().
class FakeAlarm : public net::QuicAlarm {
 public:
  FakeAlarm(FakeAlarmQueue* queue, std::string name, std::unique_ptr<Delegate> delegate);
  ~FakeAlarm() override;

  using QuicAlarm::Fire;

  const std::string& name() const { return name_; }
  int set_calls() const { return set_calls_; }
  int cancel_calls() const { return cancel_calls_; }
  // When the queue fires it: the deadline, unless the queue rounds as the real timers do.
  net::QuicTime due() const { return due_; }

 private:
  void SetImpl() override;
  void CancelImpl() override { ++cancel_calls_; }

  FakeAlarmQueue* const queue_;
  const std::string name_;
  net::QuicTime due_ = net::QuicTime::Zero();
  int set_calls_ = 0;
  int cancel_calls_ = 0;
};

// Makes alarms and fires them in order of deadline on a fake clock. Must outlive its alarms.
class FakeAlarmQueue {
 public:
  explicit FakeAlarmQueue(FakeClock* clock) : clock_(clock) {}

  std::unique_ptr<FakeAlarm> CreateAlarm(std::unique_ptr<net::QuicAlarm::Delegate> delegate,
                                         std::string name = "");

  // From now on an alarm fires as on the gateway's timer queues: the time until its deadline is
  // cut to whole milliseconds when it is set, but is at least 1 ms, so that it may fire up to a
  // millisecond early or later than asked.
  void FireInWholeMilliseconds() { whole_milliseconds_ = true; }

  // The oldest living alarm of that name, or null.
  FakeAlarm* Find(std::string_view name) const;
  // When the next alarm fires, or QuicTime::Infinite() while no alarm is set.
  net::QuicTime NextDeadline() const;

  // Moves the clock to `end`, stopping at each deadline on the way to fire its alarm. Fails the
  // test, rather than hanging, if alarms keep firing while time stands still.
  void RunUntil(net::QuicTime end);
  void RunFor(net::QuicTime::Delta duration) { RunUntil(clock_->Now() + duration); }
  void FireDueAlarms() { RunUntil(clock_->Now()); }

 private:
  friend class FakeAlarm;

  FakeAlarm* Earliest() const;

  FakeClock* const clock_;
  std::vector<FakeAlarm*> alarms_;
  bool whole_milliseconds_ = false;
};

}  // namespace test
