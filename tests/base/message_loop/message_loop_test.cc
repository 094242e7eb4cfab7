/*
 * Drives a message loop through its public calls and checks order, timing, quitting and
 * destruction by the text that tasks append. One group of tests runs on the default, UI and IO
 * loop types alike. Other tests call a pump or a delegate by hand, to see how often each one calls
 * the other. The last group watches a socket through the IO loop. Tasks mostly capture fixtures
 * and locals by reference, so whatever they touch has to outlive the run or release that reaches
 * them.
 */
#include "base/message_loop/message_loop.h"

#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <limits>
#include <thread>
#include <vector>

#include "base/files/scoped_file.h"
#include "base/message_loop/message_loop_for_io.h"
#include "base/message_loop/message_pump_default.h"
#include "base/message_loop/message_pump_glib.h"
#include "base/message_loop/message_pump_libevent.h"
#include "base/message_loop/run_loop.h"
#include "base/message_loop/thread_task_runner_handle.h"
#include "base/threading/thread.h"
#include "support/allocations/allocation_counter.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace base {
namespace {

using Type = MessageLoop::Type;

constexpr TimeDelta Ms(int64_t count) { return TimeDelta::FromMilliseconds(count); }
// An hour: a task posted with this delay stays pending for the whole of a test.
constexpr TimeDelta kNever = TimeDelta::FromSeconds(3600);

// A task that does nothing when it runs, and calls `action` when it is released.
Closure OnRelease(Closure action) {
  // A shared_ptr made from a null pointer still owns its deleter, which runs when the last copy of
  // the closure goes. Copying or moving the closure therefore doesn't run `action` early or twice.
  return [guard = std::shared_ptr<void>(nullptr, [action](void*) { action.Run(); })] {};
}

// What every kind of pump must do.
class EveryPump : public testing::TestWithParam<Type> {
 protected:
  // Tests use '!' for a task that must not run. The closure holds a bare pointer to the fixture,
  // so one left in `loop_` can be released after `order_` is gone, but not run.
  Closure Note(char c) {
    return [this, c] { order_ += c; };
  }

  MessageLoop loop_{GetParam()};
  std::string order_;
};

INSTANTIATE_TEST_SUITE_P(MessageLoop, EveryPump,
                         testing::Values(Type::kDefault, Type::kUI, Type::kIO),
                         [](const auto& info) { return std::to_string(int(info.param)); });

// 'a' and the overdue 'b' come first in posting order. 'c', 'd' and the quit share one delay, so
// posting order has to settle any tie between them. The quit waits for idle, and the pending '!'
// an hour away must not count as work.
TEST_P(EveryPump, RunsImmediateTasksInOrderAndDelayedOnesWhenDue) {
  const TimeTicks start = TimeTicks::Now();
  loop_.PostDelayedTask(FROM_HERE, Note('!'), kNever);
  loop_.PostTask(FROM_HERE, Note('a'));
  loop_.PostDelayedTask(FROM_HERE, Note('b'), Ms(-5));
  loop_.PostDelayedTask(FROM_HERE, Note('c'), Ms(20));
  loop_.PostDelayedTask(FROM_HERE, Note('d'), Ms(20));
  loop_.PostDelayedTask(FROM_HERE, MessageLoop::QuitWhenIdleClosure(), Ms(20));
  loop_.Run();
  EXPECT_EQ(order_, "abcd");
  // `start` was taken before the posts, so the elapsed time can't fall short of the 20 ms delay
  // unless a task ran early.
  EXPECT_GE(TimeTicks::Now() - start, Ms(20));
}

TEST_P(EveryPump, WakesForAnotherThreadWhileATaskIsFarOff) {
  const test::LogCapture log;
  // 1,209,600 seconds is 14 * 24 * 3600, exactly two weeks. The next post uses the largest delay
  // there is, and the two together may log one warning.
  loop_.PostDelayedTask(FROM_HERE, Note('!'), TimeDelta::FromSeconds(1'209'600));
  loop_.PostDelayedTask(FROM_HERE, Note('!'), TimeDelta::Max());
  EXPECT_EQ(log.Count("Requesting super-long task delay period of "), 1);

  Thread other("other");
  ASSERT_TRUE(other.Start());
  for (int i = 0; i < 50; ++i) {
    RunLoop run;
    // The other thread appends 't' and the reply then quits the run on this thread. Each round
    // waits for its reply before the next post, so the two threads don't touch `order_` at the
    // same time.
    other.message_loop()->task_runner()->PostTaskAndReply(FROM_HERE, Note('t'), run.QuitClosure());
    run.Run();
  }
  EXPECT_EQ(order_, std::string(50, 't'));
}

TEST_P(EveryPump, QuitsNowOrWhenIdle) {
  // Quitting with no run under way must leave nothing behind. If this QuitNow stuck, the first Run
  // would end before its first task, the last Run would stop at that task, and `order_` would end
  // empty instead of "a".
  loop_.QuitNow();
  loop_.QuitWhenIdle();
  loop_.PostTask(FROM_HERE, [&] { loop_.QuitNow(); });
  loop_.PostTask(FROM_HERE, MessageLoop::QuitWhenIdleClosure());
  loop_.PostTask(FROM_HERE, [&] { loop_.PostTask(FROM_HERE, Note('a')); });
  // Ends at the first task and leaves the other two queued for the last Run.
  loop_.Run();
  RunLoop quit_early;
  // Unlike the loop's own quit calls above, a RunLoop remembers a quit that comes before its Run,
  // so this run returns without taking a task.
  quit_early.Quit();
  quit_early.Run();
  EXPECT_EQ(order_, "");
  // The idle quit comes first in the queue, yet the task after it and the 'a' which that task
  // posts still run, because the loop isn't idle until both are done.
  loop_.Run();
  EXPECT_EQ(order_, "a");
}

TEST_P(EveryPump, NestedRunsDeferNonNestableTasks) {
  loop_.PostTask(FROM_HERE, [&] {
    // Inside a task nested runs take no tasks until they are allowed, so nothing is written before
    // '('.
    loop_.RunUntilIdle();
    order_ += '(';
    loop_.SetNestableTasksAllowed(true);
    // This run takes 'n' but sets 'x' and 'y' aside. They run in posting order once the outer run
    // has control again, after ')'.
    loop_.RunUntilIdle();
    order_ += ')';
  });
  loop_.PostNonNestableTask(FROM_HERE, Note('x'));
  loop_.PostTask(FROM_HERE, [&] { order_ += loop_.IsNested() ? 'n' : '?'; });
  loop_.PostNonNestableTask(FROM_HERE, Note('y'));
  loop_.RunUntilIdle();
  EXPECT_EQ(order_, "(n)xy");
}

// The outer quit arrives while the inner run is on top. The inner run goes on to 'a' and to its
// own quit, and then the outer run ends at once, with '!' still queued.
TEST_P(EveryPump, QuitOfAnOuterRunWaitsForTheInnerOne) {
  RunLoop outer;
  loop_.PostTask(FROM_HERE, [&] {
    RunLoop inner;
    loop_.PostTask(FROM_HERE, outer.QuitClosure());
    loop_.PostTask(FROM_HERE, Note('a'));
    loop_.PostTask(FROM_HERE, inner.QuitClosure());
    loop_.PostTask(FROM_HERE, Note('!'));
    loop_.SetNestableTasksAllowed(true);
    inner.Run();
  });
  outer.Run();
  EXPECT_EQ(order_, "a");
}

// Records what the loop asks for and runs nothing, so the test decides when the delegate is
// called.
struct CountingPump : MessagePump {
  void Run(Delegate*) override {}
  void Quit() override {}
  void ScheduleWork() override { ++wakeups; }
  void ScheduleDelayedWork(const TimeTicks& time) override { deadlines.push_back(time); }

  int wakeups = 0;
  std::vector<TimeTicks> deadlines;
};

TEST(MessageLoop, WakesItsPumpOnceForABatchAndRunsOneTaskForEachCall) {
  auto owned_pump = std::make_unique<CountingPump>();
  // The loop takes over the pump on the next line. This reference stays usable for as long as
  // `loop` lives.
  const CountingPump& pump = *owned_pump;
  MessageLoop loop(std::move(owned_pump));
  MessagePump::Delegate& delegate = loop;

  int ran = 0;
  const Closure count = [&] { ++ran; };
  // The first post finds an empty queue and wakes the pump. The other 999 find that wake-up still
  // pending and add none.
  for (int i = 0; i < 1000; ++i) loop.PostTask(FROM_HERE, count);
  for (int i = 1; i <= 1000; ++i) {
    // The result tells that a task ran, not that more are waiting, so it is true for the
    // thousandth task too and false on the call after it.
    ASSERT_TRUE(delegate.DoWork());
    ASSERT_EQ(ran, i);
  }
  EXPECT_FALSE(delegate.DoWork());
  EXPECT_EQ(pump.wakeups, 1);

  // One wake-up covers this batch too. DoWork moves all three tasks to the delayed queue and gives
  // the pump a deadline when the earliest one changes: for 2 hours, not for 3, and again for 1.
  // That makes two deadlines.
  for (const int hours : {2, 3, 1}) loop.PostDelayedTask(FROM_HERE, count, kNever * hours);
  EXPECT_FALSE(delegate.DoWork());
  EXPECT_EQ(pump.wakeups, 2);
  ASSERT_EQ(pump.deadlines.size(), 2u);
  TimeTicks next;
  EXPECT_FALSE(delegate.DoDelayedWork(&next));
  // With nothing due yet, DoDelayedWork reports the earliest due time, the 1 hour deadline the
  // pump was given last.
  EXPECT_EQ(next, pump.deadlines.back());
}

TEST(MessageLoop, SteadyPostingAllocatesNothing) {
  PlatformThread::SetName("tracked");
  MessageLoop loop;
  // Made once, outside the cycle, so that building the closure is not part of what is measured.
  const Closure nothing = [] {};
  const auto cycle = [&] {
    for (int i = 0; i < 100; ++i) loop.PostTask(FROM_HERE, nothing);
    loop.RunUntilIdle();
  };
  // The warm-up cycles let the queues reach the size that 100 tasks need. The counter starts after
  // them and sees the steady state alone.
  cycle();
  cycle();
  const test::AllocationCounter allocations;
  cycle();
  EXPECT_EQ(allocations.count(), 0u);
}

TEST(TaskQueues, KeepTheirOrder) {
  const auto task = [](int64_t number, TimeDelta due) {
    PendingTask pending(FROM_HERE, Closure(), TimeTicks() + due);
    pending.sequence_number = number;
    return pending;
  };
  // Taking one for every two put in makes the ring grow while it is wrapped.
  TaskQueue ring;
  int expected = 0;
  for (int i = 0; i < 5000; ++i) {
    ring.Push(task(i, {}));
    // Two pushes for one pop leave the ring one longer after each pair. After 5000 pushes 2500
    // tasks remain, and the loop below drains them in the same order.
    if (i % 2 == 0) continue;
    ASSERT_EQ(ring.Pop().sequence_number, expected++);
  }
  while (!ring.empty()) ASSERT_EQ(ring.Pop().sequence_number, expected++);
  EXPECT_EQ(expected, 5000);

  // One more than the largest signed 32-bit number. Cut to 32 bits, kLate would turn negative and
  // sort before kLate - 1.
  constexpr int64_t kLate = int64_t{1} << 31;
  DelayedTaskQueue heap;
  heap.Push(task(kLate, Ms(2)));
  heap.Push(task(kLate - 1, Ms(2)));
  heap.Push(task(kLate + 1, Ms(1)));
  // The due time decides first, so the highest number, due at 1 ms, leads. The two due at 2 ms tie
  // and go by sequence number, not by the order of the pushes.
  for (const int64_t number : {kLate + 1, kLate - 1, kLate}) {
    EXPECT_EQ(heap.Pop().sequence_number, number);
  }
}

// Writes observer calls and releases into one string, so their order relative to each other can be
// compared. It must outlive the loop, whose last tasks still write to it.
struct Journal : MessageLoop::TaskObserver, MessageLoop::DestructionObserver {
  void WillProcessTask(const PendingTask&) override { text += '<'; }
  void DidProcessTask(const PendingTask&) override { text += '>'; }
  void WillDestroyCurrentMessageLoop() override {
    text += '~';
    // The loop is still current while it tells its observers, and it still has to release a task
    // posted at this point.
    MessageLoop::current()->PostTask(FROM_HERE, OnRelease([this] { text += 'z'; }));
  }

  std::string text;
};

TEST(MessageLoop, DestructionReleasesEveryTaskUnrun) {
  Journal journal;
  scoped_refptr<SingleThreadTaskRunner> runner;
  {
    MessageLoop loop;
    // Keeps the runner past the loop's life for the posts at the end of the test.
    runner = ThreadTaskRunnerHandle::Get();
    loop.AddTaskObserver(&journal);
    loop.AddDestructionObserver(&journal);
    // Deleting the closure object is itself a task, so 'd' falls between the marks of the task
    // observer. The releases during destruction have no such marks, since those tasks don't run.
    loop.DeleteSoon(FROM_HERE, std::make_unique<Closure>(OnRelease([&] { journal.text += 'd'; })));
    loop.RunUntilIdle();
    // Posted before 'a' but released after it, because a delayed task waits in a queue of its own.
    // Releasing 'a' posts 'c', which needs another round and so follows 'b'.
    loop.PostDelayedTask(FROM_HERE, OnRelease([&] { journal.text += 'b'; }), kNever);
    loop.PostTask(FROM_HERE, OnRelease([&] {
                    journal.text += 'a';
                    loop.PostTask(FROM_HERE, OnRelease([&] { journal.text += 'c'; }));
                  }));
  }
  EXPECT_EQ(journal.text, "<d>abc~z");
  EXPECT_EQ(MessageLoop::current(), nullptr);
  EXPECT_FALSE(ThreadTaskRunnerHandle::IsSet());

  bool posted_again = true;
  // The refused task is released inside this call, and its release posts to the same runner again.
  // The first post therefore can't be holding a lock that the second one needs.
  EXPECT_FALSE(runner->PostTask(
      FROM_HERE, OnRelease([&] { posted_again = runner->PostTask(FROM_HERE, [] {}); })));
  EXPECT_FALSE(posted_again);
}

TEST(MessageLoop, DestructionEndsAChainOfTasksThatPostWhenReleased) {
  auto loop = std::make_unique<MessageLoop>();
  const scoped_refptr<SingleThreadTaskRunner> runner = loop->task_runner();
  int links = 0;
  Closure post_link;
  // Refers to itself by reference, which is why the variable is declared before it is assigned.
  // Releasing one link posts the next, up to a count of 1000.
  post_link = [&] {
    if (++links < 1000) runner->PostTask(FROM_HERE, OnRelease(post_link));
  };
  post_link.Run();
  struct : MessageLoop::DestructionObserver {
    void WillDestroyCurrentMessageLoop() override { seen = *links; }
    // A local class can't use the function's own variables, so the count reaches the observer
    // through a pointer.
    const int* links;
    int seen = 0;
  } observer;
  observer.links = &links;
  loop->AddDestructionObserver(&observer);
  loop.reset();
  // The first post makes `links` 1 and each release adds one. A value of 101 means that the loop
  // released a hundred links and then went on to its observers, rather than following the chain to
  // its end.
  EXPECT_EQ(observer.seen, 101);
}

// Other threads post while the loop is destroyed. Each task is refused or released once, and no
// post wakes a pump that is gone, which the sanitizers would report.
TEST(MessageLoop, PostsThatRaceItsDestructionAreTakenOrRefused) {
  constexpr int kPosters = 4;
  constexpr int kPostsEach = 2000;
  for (int round = 0; round < 10; ++round) {
    auto loop = std::make_unique<MessageLoop>();
    const scoped_refptr<SingleThreadTaskRunner> runner = loop->task_runner();
    std::atomic<int> posted = 0;
    std::atomic<int> released = 0;
    std::vector<std::thread> posters;
    for (int i = 0; i < kPosters; ++i) {
      posters.emplace_back([&] {
        // `posted` goes up after the post has returned, so it counts posts that are finished,
        // whether they were taken or refused.
        for (int n = 0; n < kPostsEach; ++n, ++posted) {
          runner->PostTask(FROM_HERE, OnRelease([&] { ++released; }));
        }
      });
    }
    // A later round destroys the loop later in the flood.
    while (posted < round * kPostsEach / 4) std::this_thread::yield();
    // The wait above ends at 0 finished posts in round 0 and at 9 * 2000 / 4 = 4500 of the 8000 in
    // round 9.
    loop.reset();
    // A refused post releases its task on the poster's thread, so the total is final once all
    // posters have been joined.
    for (std::thread& poster : posters) poster.join();
    EXPECT_EQ(released, kPosters * kPostsEach) << round;
  }
}

TEST(TaskRunner, ReleasesTaskAndReplyOnThePostingThread) {
  MessageLoop loop;
  Thread other("other");
  ASSERT_TRUE(other.Start());
  const scoped_refptr<SingleThreadTaskRunner> runner = other.message_loop()->task_runner();
  int released_here = 0;
  // Adds one if the release happens on the thread of `loop`, and nothing if it happens on the
  // other thread.
  const Closure count = [&] { released_here += MessageLoop::current() == &loop; };

  EXPECT_TRUE(runner->PostTaskAndReply(FROM_HERE, OnRelease(count), OnRelease(count)));
  // Stopping ends the other thread, so the task is done there by now. Both closures are on their
  // way back and wait in `loop`, which is why the count is still 0.
  other.Stop();
  EXPECT_EQ(released_here, 0);
  loop.RunUntilIdle();
  EXPECT_EQ(released_here, 2);
  // The other loop is gone, so the post is refused and both closures are released before the call
  // returns.
  EXPECT_FALSE(runner->PostTaskAndReply(FROM_HERE, OnRelease(count), OnRelease(count)));
  EXPECT_EQ(released_here, 4);
}

// GLib code may iterate the default context while no run is under way. The pump's source must
// then neither wait on the run nor overflow the poll's time-out.
TEST(MessagePumpGlib, ServesItsContextOutsideARun) {
  MessagePumpGlib pump;
  // Far beyond what a pipe holds; a blocking write would never return.
  for (int i = 0; i < 100'000; ++i) pump.ScheduleWork();

  GMainContext* const context = g_main_context_default();
  // GLib requires the calling thread to own the context for the prepare, query and check calls
  // below.
  ASSERT_TRUE(g_main_context_acquire(context));
  // Goes through one GLib iteration without polling or dispatching, and returns the time-out that
  // GLib would have passed to the poll.
  const auto poll_timeout = [&](TimeTicks delayed_work_time) {
    pump.ScheduleDelayedWork(delayed_work_time);
    gint priority = 0;
    g_main_context_prepare(context, &priority);
    std::array<GPollFD, 16> descriptors{};
    gint timeout = 0;
    const gint count = g_main_context_query(context, G_MAXINT, &timeout, descriptors.data(),
                                            static_cast<gint>(descriptors.size()));
    // The query returns how many records it needs, which can be more than the array holds.
    EXPECT_LE(count, static_cast<gint>(descriptors.size()));
    // No poll has filled in the descriptors, so no source may claim to be ready.
    EXPECT_FALSE(g_main_context_check(context, G_MAXINT, descriptors.data(), count));
    return timeout;
  };
  // A null time means no delayed work, and -1 makes a poll wait without limit. Work that is 5 ms
  // overdue must give 0, since a negative time-out would also wait for ever.
  EXPECT_EQ(poll_timeout(TimeTicks()), -1);
  EXPECT_EQ(poll_timeout(TimeTicks::Now() - Ms(5)), 0);
  // Thirty days are 2,592,000,000 ms, more than the 2,147,483,647 an int can hold, so the time-out
  // has to stop at the largest int.
  EXPECT_EQ(poll_timeout(TimeTicks::Now() + TimeDelta::FromSeconds(30 * 24 * 3600)),
            std::numeric_limits<int>::max());
  EXPECT_EQ(poll_timeout(TimeTicks::Max()), std::numeric_limits<int>::max());
  g_main_context_release(context);

  pump.Quit();
  // Asking for the quit state needs a run. The death test makes the call in a child process, so
  // this one carries on.
  EXPECT_DEATH(std::ignore = pump.ShouldQuit(), "Check failed: state_");
}

TEST(MessagePumpLibevent, WakeUpsPileUpWithoutBlockingAndAreTakenOnePerPass) {
  struct Counter : MessagePump::Delegate {
    bool DoWork() override {
      ++passes;
      return false;
    }
    bool DoDelayedWork(TimeTicks*) override { return false; }
    // Quits as soon as the pump finds itself idle. A run thus lasts exactly as long as there are
    // wake-ups to take.
    bool DoIdleWork() override {
      pump.Quit();
      return false;
    }

    MessagePumpLibevent pump;
    int passes = 0;
  } counter;
  // Far beyond what the pipe holds; a blocking write would never return.
  for (int i = 0; i < 100'000; ++i) counter.pump.ScheduleWork();
  counter.pump.Run(&counter);
  // Taking a wake-up counts as work and puts off the idle call, so the number of passes shows how
  // many wake-ups the pipe kept.
  EXPECT_GT(counter.passes, 1000);

  // Only the byte of the last quit is left, so the next run goes idle after one more pass.
  counter.passes = 0;
  counter.pump.Run(&counter);
  // The first pass takes the byte that was left, and the second finds nothing and goes idle.
  EXPECT_EQ(counter.passes, 2);
}

TEST(MessagePumpDefault, MakesNoCallsWhileIdle) {
  struct Idler : MessagePump::Delegate {
    bool DoWork() override {
      // The second pass ends the run, so the test can hold the pump at one pass and then let it
      // finish with a single wake-up.
      if (++passes == 2) pump.Quit();
      return false;
    }
    bool DoDelayedWork(TimeTicks*) override { return false; }
    bool DoIdleWork() override { return false; }

    MessagePumpDefault pump;
    // Atomic because the test thread reads it while the pump's thread counts.
    std::atomic<int> passes = 0;
  } idler;
  std::thread thread([&] { idler.pump.Run(&idler); });
  EXPECT_TRUE(test::WaitUntil([&] { return idler.passes > 0; }));
  // Waits 100 ms for a second pass that must not come.
  EXPECT_FALSE(test::WaitUntil([&] { return idler.passes > 1; }, std::chrono::milliseconds(100)));
  idler.pump.ScheduleWork();
  thread.join();
}

// Watches one end of a socket pair that is both readable and writable.
class DescriptorWatch : public testing::Test,
                        public MessageLoopForIO::Watcher,
                        public MessageLoopForIO::IOObserver {
 protected:
  using Mode = MessageLoopForIO::Mode;
  using Controller = MessageLoopForIO::FileDescriptorWatcher;

  void SetUp() override {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    near_.reset(ends[0]);
    far_.reset(ends[1]);
    // The byte is never read, so the near end stays readable, and its empty send buffer keeps it
    // writable.
    ASSERT_EQ(write(far_.get(), "x", 1), 1);
  }

  bool Watch(bool persistent, Mode mode, const ScopedFD& fd) {
    return loop_.WatchFileDescriptor(fd.get(), persistent, mode, controller_.get(), this);
  }

  std::string EventsUntilIdle() {
    loop_.RunUntilIdle();
    // Empties `events_` as well, so each call returns just the events since the last one.
    return std::exchange(events_, "");
  }

  void OnFileCanReadWithoutBlocking(int) override { events_ += 'r'; }
  void OnFileCanWriteWithoutBlocking(int) override {
    events_ += 'w';
    // Comes last because the handler may destroy the controller.
    on_write_.Run();
  }
  void WillProcessIOEvent() override { events_ += '<'; }
  void DidProcessIOEvent() override { events_ += '>'; }

  ScopedFD near_;
  ScopedFD far_;
  // Outlives the loop, which it must be able to.
  std::unique_ptr<Controller> controller_ = std::make_unique<Controller>();
  MessageLoopForIO loop_;
  std::string events_;
  Closure on_write_ = [] {};
};

TEST_F(DescriptorWatch, ModesCombineForOneDescriptorOnly) {
  loop_.AddIOObserver(this);
  ASSERT_TRUE(Watch(false, Mode::kRead, near_));
  ASSERT_TRUE(Watch(false, Mode::kWrite, near_));
  // The two watches share one controller and add up. Both are ready at once, the write is reported
  // first, and each report gets its own pair of observer marks.
  EXPECT_EQ(EventsUntilIdle(), "<w><r>");

  ASSERT_TRUE(Watch(true, Mode::kRead, near_));
  // A controller serves one descriptor at a time. The refused call also ends the watch on `near_`,
  // which is still readable and would otherwise report 'r'.
  EXPECT_FALSE(Watch(true, Mode::kWrite, far_));
  EXPECT_EQ(EventsUntilIdle(), "");
}

TEST_F(DescriptorWatch, WriteHandlerMayStopOrDestroyTheWatch) {
  on_write_ = [&] { controller_->StopWatchingFileDescriptor(); };
  ASSERT_TRUE(Watch(true, Mode::kReadWrite, near_));
  // Both events are ready together, but stopping in the write handler must hold back the read.
  // Destroying the controller, below, must do the same without the pump touching it again.
  EXPECT_EQ(EventsUntilIdle(), "w");

  on_write_ = [&] { controller_.reset(); };
  ASSERT_TRUE(Watch(true, Mode::kReadWrite, near_));
  EXPECT_EQ(EventsUntilIdle(), "w");
}

TEST_F(DescriptorWatch, PermanentlyWritableDescriptorDoesNotStarveTasks) {
  ASSERT_TRUE(Watch(true, Mode::kWrite, near_));
  on_write_ = [&] {
    // True once, since `events_` grows by one with each write. The socket is ready on every pass,
    // and the delayed quit must still get its turn.
    if (events_.size() == 10)
      loop_.PostDelayedTask(
          FROM_HERE, [&] { loop_.QuitNow(); }, Ms(1));
  };
  loop_.Run();
  EXPECT_GE(events_.size(), 10u);
}

}  // namespace
}  // namespace base
