/*
 * Fires alarms in order of due time on a fake clock. Each alarm enters itself in its queue's list
 * when made and leaves it when destroyed. RunUntil repeatedly picks the earliest set alarm, moves
 * the clock to it and fires it.
 */
#include "support/quic/fake_alarm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

namespace test {
namespace {

constexpr int kMaxFiringsAtOneInstant = 100'000;

}  // namespace

FakeAlarm::FakeAlarm(FakeAlarmQueue* queue, std::string name, std::unique_ptr<Delegate> delegate)
    : QuicAlarm(std::move(delegate)), queue_(queue), name_(std::move(name)) {
  queue_->alarms_.push_back(this);
}

FakeAlarm::~FakeAlarm() { std::erase(queue_->alarms_, this); }

void FakeAlarm::SetImpl() {
  ++set_calls_;
  due_ = deadline();
  if (!queue_->whole_milliseconds_) return;
  const net::QuicTime now = queue_->clock_->Now();
  // With rounding on, a deadline 2.7 ms ahead falls due after 2 ms, and one 0.3 ms ahead or
  // already past falls due after 1 ms.
  const int64_t milliseconds = std::max<int64_t>(1, deadline().Subtract(now).ToMilliseconds());
  due_ = now.Add(net::QuicTime::Delta::FromMilliseconds(milliseconds));
}

std::unique_ptr<FakeAlarm> FakeAlarmQueue::CreateAlarm(
    std::unique_ptr<net::QuicAlarm::Delegate> delegate, std::string name) {
  return std::make_unique<FakeAlarm>(this, std::move(name), std::move(delegate));
}

FakeAlarm* FakeAlarmQueue::Find(std::string_view name) const {
  const auto found = std::ranges::find(alarms_, name, &FakeAlarm::name);
  return found == alarms_.end() ? nullptr : *found;
}

FakeAlarm* FakeAlarmQueue::Earliest() const {
  FakeAlarm* earliest = nullptr;
  for (FakeAlarm* alarm : alarms_) {
    // The strict comparison lets the alarm made first win a tie.
    if (alarm->IsSet() && (!earliest || alarm->due() < earliest->due())) earliest = alarm;
  }
  return earliest;
}

net::QuicTime FakeAlarmQueue::NextDeadline() const {
  const FakeAlarm* alarm = Earliest();
  return alarm ? alarm->due() : net::QuicTime::Infinite();
}

void FakeAlarmQueue::RunUntil(net::QuicTime end) {
  int firings = 0;
  // Earliest() is asked afresh each turn because firing may set, cancel or destroy alarms.
  for (FakeAlarm* alarm = Earliest(); alarm && alarm->due() <= end; alarm = Earliest()) {
    firings = alarm->due() > clock_->Now() ? 0 : firings + 1;
    ASSERT_LT(firings, kMaxFiringsAtOneInstant) << "alarm '" << alarm->name() << "' spins";
    clock_->AdvanceTo(alarm->due());
    alarm->Fire();
  }
  clock_->AdvanceTo(end);
}

}  // namespace test
