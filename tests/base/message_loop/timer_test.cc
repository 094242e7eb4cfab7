/*
 * Checks when timers fire and how many tasks they post to do so. Each timer calls Fire, which
 * counts and then runs a closure that the test can replace, by default one that quits the loop
 * when it is idle. A runner that counts posts sits between a timer and the loop where the number
 * matters. The loop has to exist before a timer or that runner is used, because both post to it.
 */
#include "base/timer/timer.h"

#include <gtest/gtest.h>

#include <memory>

#include "base/message_loop/message_loop.h"

namespace base {
namespace {

constexpr TimeDelta Ms(int64_t count) { return TimeDelta::FromMilliseconds(count); }
constexpr TimeDelta kNever = TimeDelta::FromSeconds(3600);

// Counts the posts on their way to the calling thread's loop.
class CountingRunner : public SingleThreadTaskRunner {
 public:
  bool PostDelayedTask(const tracked_objects::Location& from, Closure task,
                       TimeDelta delay) override {
    ++posts;
    return target_->PostDelayedTask(from, std::move(task), delay);
  }
  // Refuses the post and drops the task.
  bool PostNonNestableDelayedTask(const tracked_objects::Location&, Closure, TimeDelta) override {
    return false;
  }
  bool RunsTasksOnCurrentThread() const override { return true; }

  int posts = 0;

 private:
  // Taken when the runner is made, so a loop must already be current on this thread.
  const scoped_refptr<SingleThreadTaskRunner> target_ = MessageLoop::current()->task_runner();
};

class TimerTest : public testing::Test {
 public:
  void Fire() {
    // Counted first, because `on_fire_` may read the new number or destroy the timer.
    ++fired_;
    on_fire_.Run();
  }

 protected:
  // Runs whatever becomes due within `time`.
  void RunFor(TimeDelta time) {
    loop_->PostDelayedTask(FROM_HERE, MessageLoop::QuitWhenIdleClosure(), time);
    loop_->Run();
  }

  std::unique_ptr<MessageLoop> loop_ = std::make_unique<MessageLoop>();
  int fired_ = 0;
  Closure on_fire_ = MessageLoop::QuitWhenIdleClosure();
};

// The task posted for 1 ms outlives the Stop and serves the later start and all 1000 restarts.
// When it runs too early it may be posted once more for the time that is left, hence at most two
// posts.
TEST_F(TimerTest, RestartingForLaterPostsNothingAndFiresOnceAtTheLastDeadline) {
  const auto runner = MakeRefCounted<CountingRunner>();
  OneShotTimer<TimerTest> timer;
  timer.SetTaskRunner(runner);
  timer.Start(FROM_HERE, Ms(1), this, &TimerTest::Fire);
  timer.Stop();
  timer.Start(FROM_HERE, Ms(30), this, &TimerTest::Fire);
  TimeTicks last_restart;
  for (int i = 0; i < 1000; ++i) {
    last_restart = TimeTicks::Now();
    timer.Reset();
  }
  EXPECT_EQ(runner->posts, 1);
  loop_->Run();
  EXPECT_GE(TimeTicks::Now() - last_restart, Ms(30));
  EXPECT_LE(runner->posts, 2);
  RunFor(Ms(35));
  EXPECT_EQ(fired_, 1);
}

TEST_F(TimerTest, RestartingForSoonerDoesNotWaitAndTheTaskMayRestartIt) {
  OneShotTimer<TimerTest> timer;
  on_fire_ = [&] {
    // A one-shot timer has already stopped when its task runs, so the task can start it again.
    EXPECT_FALSE(timer.IsRunning());
    if (fired_ == 1) timer.Start(FROM_HERE, TimeDelta(), this, &TimerTest::Fire);
  };
  timer.Start(FROM_HERE, kNever, this, &TimerTest::Fire);
  // The pending task is an hour away and can't serve an earlier deadline, so this start needs a
  // new one.
  timer.Start(FROM_HERE, Ms(1), this, &TimerTest::Fire);
  RunFor(Ms(2));
  EXPECT_EQ(fired_, 2);
}

TEST_F(TimerTest, RepeatsUntilItsTaskStopsOrDestroysIt) {
  auto timer = std::make_unique<RepeatingTimer<TimerTest>>();
  on_fire_ = [&] {
    if (fired_ == 3) timer->Stop();
    // Destroys the timer from within its own task, so the timer must not use its members after the
    // task returns.
    if (fired_ == 5) timer.reset();
    if (fired_ == 3 || fired_ == 5) loop_->QuitNow();
  };
  timer->Start(FROM_HERE, Ms(1), this, &TimerTest::Fire);
  loop_->Run();
  // Gives a timer that failed to stop three more periods in which to show it.
  RunFor(Ms(3));
  EXPECT_EQ(fired_, 3);

  // Starts the stopped timer again with its old delay and task, which brings the count from 3 to
  // 5.
  timer->Reset();
  loop_->Run();
  RunFor(Ms(3));
  EXPECT_EQ(fired_, 5);
}

TEST_F(TimerTest, StopsAndReleasesItsTaskWhenItsLoopIsGone) {
  const auto token = std::make_shared<int>();
  Timer timer(false, false);
  timer.SetTaskRunner(loop_->task_runner());
  timer.Start(FROM_HERE, kNever, [token] {});
  loop_.reset();
  EXPECT_FALSE(timer.IsRunning());
  // The test's own pointer is the last one, so the timer has let go of its task.
  EXPECT_EQ(token.use_count(), 1);

  // The runner now refuses posts. The second start shows that the first left no state that makes
  // the timer look busy.
  for (int i = 0; i < 2; ++i) {
    timer.Start(FROM_HERE, kNever, [token] {});
    EXPECT_FALSE(timer.IsRunning());
  }
}

}  // namespace
}  // namespace base
