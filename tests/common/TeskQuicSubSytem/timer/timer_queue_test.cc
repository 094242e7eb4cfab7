#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>

#include "base/threading/thread.h"
#include "common/TeskQuicSubSytem/timer/quic_alarm_implement.h"
#include "common/TeskQuicSubSytem/timer/tesk_quic_timer_queue.h"
#include "net/quic/quic_clock.h"
#include "support/io/loops.h"
#include "support/quic/fake_clock.h"

namespace vos {
namespace {

using net::QuicTime;
using testing::ElementsAre;
using Delta = QuicTime::Delta;

TEST(MinHeap, KeepsTheEarliestOnTopThroughRandomPushesAndErases) {
  std::mt19937 random(1);
  std::vector<event> events(200);
  min_heap heap;
  std::multiset<TimePoint> expected;
  for (int step = 0; step < 20'000; ++step) {
    event& e = events[random() % events.size()];
    if (min_heap_erase(&heap, &e) == 0) {
      expected.erase(expected.find(e.expiry));
    } else {
      e.expiry = TimePoint(std::chrono::microseconds(random() % 500));
      min_heap_push(&heap, &e);
      expected.insert(e.expiry);
    }
    if (step % 7 == 0 && !expected.empty()) {
      ASSERT_EQ(min_heap_pop(&heap)->expiry, expected.extract(expected.begin()).value());
    }
    ASSERT_EQ(min_heap_size(&heap), expected.size());
  }
  for (const TimePoint expiry : expected) ASSERT_EQ(min_heap_pop(&heap)->expiry, expiry);
  EXPECT_EQ(min_heap_pop(&heap), nullptr);
}

class AlarmTest : public testing::Test {
 protected:
  using Action = std::function<QuicTime()>;

  struct Delegate : net::QuicAlarm::Delegate {
    explicit Delegate(Action action) : action(std::move(action)) {}
    QuicTime OnAlarm() override { return action(); }
    Action action;
  };

  AlarmTest() { thread_.Start(); }
  ~AlarmTest() override {
    OnThread([&] { alarms_.clear(); });
  }

  template <typename Work>
  std::invoke_result_t<Work> OnThread(Work work) {
    return test::RunOn(thread_.message_loop(), std::move(work));
  }

  // An alarm that adds its name to `fired_` and then runs `action`.
  QuicAlarmImplement& NewAlarm(const std::string& name, Action action = QuicTime::Zero,
                               const net::QuicClock* clock = nullptr) {
    auto delegate = std::make_unique<Delegate>([=, this] {
      fired_.Add(name);
      return action();
    });
    return *alarms_.emplace_back(std::make_unique<QuicAlarmImplement>(
        std::move(delegate), clock ? clock : &clock_, name, false, 0x105, 1));
  }

  QuicTime In(int64_t microseconds) { return clock_.Now() + Delta::FromMicroseconds(microseconds); }

  static size_t Pending(std::string_view name) {
    return TeskQuicTimerQueue::GetThreadLocalTimerQueue(name)->GetQueueTimerCount();
  }

  bool RefreshStops() {
    return test::WaitUntil([&] { return !OnThread(TeskQuicTimerQueue::IsTimerLoopRunning); });
  }

  net::QuicClock clock_;
  test::Collector<std::string> fired_;
  std::vector<std::unique_ptr<QuicAlarmImplement>> alarms_;
  base::Thread thread_{"alarms"};
};

TEST_F(AlarmTest, NoAlarmFiresBeforeItsDeadline) {
  // Deadlines at every phase of the refresh, and of the millisecond.
  constexpr int kCount = 400;
  OnThread([&] {
    for (int i = 0; i < kCount; ++i) {
      const QuicTime deadline = In(i * 53 - 100);
      NewAlarm(i % 2 ? "ack" : "ping", [=, this] {
        EXPECT_GE(clock_.Now(), deadline);
        return QuicTime::Zero();
      }).Set(deadline);
    }
  });
  EXPECT_EQ(fired_.Await(kCount).size(), kCount);
  EXPECT_TRUE(RefreshStops());
}

TEST_F(AlarmTest, RoundsTheIntervalUpAndKeepsFarDeadlinesPending) {
  constexpr int64_t kThirtyDaysMs = int64_t{30} * 24 * 3600 * 1000;
  OnThread([&] {
    test::FakeClock stopped;
    QuicAlarmImplement& alarm = NewAlarm("rounding", QuicTime::Zero, &stopped);
    const std::pair<int64_t, int64_t> kCases[] = {
        {-5000, 1}, {400, 1}, {1000, 1}, {1001, 2}, {kThirtyDaysMs * 1000, kThirtyDaysMs}};
    for (const auto& [microseconds, interval] : kCases) {
      alarm.Set(stopped.Now() + Delta::FromMicroseconds(microseconds));
      EXPECT_EQ(alarm.GetAlarmInterval(), interval);
      alarm.Cancel();
    }
    NewAlarm("far").Set(In(kThirtyDaysMs * 1000));
    NewAlarm("far").Set(QuicTime::Infinite());
    NewAlarm("soon").Set(In(20'000));
  });
  EXPECT_THAT(fired_.Await(1), ElementsAre("soon"));
  EXPECT_EQ(OnThread([] { return Pending("far"); }), 2u);
  EXPECT_TRUE(OnThread(TeskQuicTimerQueue::IsTimerLoopRunning));
}

TEST_F(AlarmTest, AnAlarmSetFromAnotherAlarmFires) {
  OnThread([&] {
    // The refresh serves this queue, and finds it empty, before it comes to the starter's.
    QuicAlarmImplement& in_earlier_queue = NewAlarm("earlier", [&] {
      for (int i = 0; i < 40; ++i) NewAlarm("new " + std::to_string(i)).Cancel();
      NewAlarm("newest").Set(In(1000));
      return QuicTime::Zero();
    });
    in_earlier_queue.Cancel();
    NewAlarm("starter", [&] {
      in_earlier_queue.Set(In(1000));
      return QuicTime::Zero();
    }).Set(In(1000));
  });
  EXPECT_THAT(fired_.Await(3), ElementsAre("starter", "earlier", "newest"));
}

TEST_F(AlarmTest, ADelegateSetsItsAlarmAgainByReturningADeadline) {
  OnThread([&] {
    NewAlarm("repeat", [&] { return fired_.size() < 3 ? In(1000) : QuicTime::Zero(); }).Set(In(1));
  });
  EXPECT_TRUE(RefreshStops());
  EXPECT_EQ(fired_.size(), 3u);
}

TEST_F(AlarmTest, MovedCancelledAndDestroyedAlarmsLeaveNoTimerBehind) {
  OnThread([&] {
    QuicAlarmImplement& moved = NewAlarm("send");
    moved.Cancel();
    EXPECT_FALSE(TeskQuicTimerQueue::IsTimerLoopRunning());
    moved.Set(In(1000));
    moved.Update(In(2'000'000), Delta::Zero());
    NewAlarm("send").Set(In(1000));
    EXPECT_EQ(Pending("send"), 2u);
    moved.Cancel();
    alarms_.pop_back();
    EXPECT_EQ(Pending("send"), 0u);
  });
  EXPECT_TRUE(RefreshStops());
  EXPECT_EQ(fired_.size(), 0u);

  // The refresh starts again, and a callback may destroy an alarm that is due in the same pass.
  OnThread([&] {
    NewAlarm("send", [&] {
      alarms_.pop_back();
      return QuicTime::Zero();
    }).Set(In(1000));
    NewAlarm("send").Set(In(3000));
  });
  EXPECT_TRUE(RefreshStops());
  EXPECT_EQ(fired_.size(), 1u);
}

TEST_F(AlarmTest, AnAlarmBelongsToTheThreadOfItsFirstUse) {
  QuicAlarmImplement& alarm = NewAlarm("bound");
  OnThread([&] { alarm.Set(In(600'000'000)); });
  EXPECT_DEATH(alarm.Cancel(), "QuicAlarmImplement check running thread error");

  QuicAlarmImplement::EnabledThreadCheck(false);
  alarms_.clear();
  EXPECT_EQ(OnThread([] { return Pending("bound"); }), 0u);
}

}  // namespace
}  // namespace vos
