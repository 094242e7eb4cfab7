/*
 * Drives real threads through events, condition variables, message loops, thread storage and
 * worker pools, and checks order, wake-ups and shutdown. Tasks and thread bodies often capture
 * locals of the test by reference, so a join, a Stop or a wait has to come before those locals die
 * or are read. Where a test needs a certain interleaving, it holds a thread on an event or polls
 * with test::WaitUntil. Some tests use up process-wide state, such as storage slots or the shared
 * WorkerPool.
 */
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "base/at_exit.h"
#include "base/memory/singleton.h"
#include "base/message_loop/message_loop_for_io.h"
#include "base/message_loop/message_pump_default.h"
#include "base/synchronization/condition_variable.h"
#include "base/synchronization/waitable_event.h"
#include "base/threading/posix_dynamic_thread_pool.h"
#include "base/threading/thread.h"
#include "base/threading/thread_id_name_manager.h"
#include "base/threading/thread_local_storage.h"
#include "base/threading/worker_pool.h"
#include "support/log_capture.h"
#include "support/run_on_loop.h"
#include "support/wait.h"

namespace base {
namespace {

// Longer than a test runs, so delayed tasks stay pending and idle workers stay alive.
constexpr TimeDelta kNever = TimeDelta::FromSeconds(3600);

std::string KernelThreadName() {
  // The kernel keeps 15 characters and a terminator.
  char name[16] = {};
  prctl(PR_GET_NAME, name);
  return name;
}

TEST(WaitableEvent, AutomaticResetGivesEachSignalToOneWaiter) {
  constexpr int kWaiters = 4;
  // The initial signal is used up by the first wait, even with a zero timeout, so the second has
  // to time out.
  WaitableEvent event(false, true);
  EXPECT_TRUE(event.TimedWait(TimeDelta()));
  EXPECT_FALSE(event.TimedWait(TimeDelta::FromMilliseconds(2)));

  std::atomic<int> woken = 0;
  std::vector<std::jthread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&] { woken += event.TimedWait(TimeDelta::Max()); });
  }
  // Each signal must raise the count to i and no further; the 10 ms wait gives a second waiter
  // time to show up wrongly.
  for (int i = 1; i <= kWaiters; ++i) {
    event.Signal();
    EXPECT_TRUE(test::WaitUntil([&] { return woken >= i; }));
    EXPECT_FALSE(test::WaitUntil([&] { return woken > i; }, std::chrono::milliseconds(10)));
  }
  event.Signal();
  EXPECT_TRUE(event.IsSignaled());
  EXPECT_FALSE(event.IsSignaled());
}

TEST(WaitableEvent, ManualResetWakesAllAndStaysSignalled) {
  WaitableEvent event(true, false);
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 4; ++i) waiters.emplace_back([&] { event.Wait(); });
  event.Signal();
  waiters.clear();
  EXPECT_TRUE(event.IsSignaled());
  event.Reset();
  EXPECT_FALSE(event.IsSignaled());
}

TEST(WaitableEvent, LosesNoSignalToATimeOutAndMayBeDestroyedAfterAWait) {
  Thread signaller("signaller");
  ASSERT_TRUE(signaller.Start());
  for (int i = 0; i < 1000; ++i) {
    const auto event = std::make_unique<WaitableEvent>(false, false);
    signaller.message_loop()->PostTask(FROM_HERE, [raw = event.get()] { raw->Signal(); });
    // Timeouts of 0 to 49 microseconds race with the signal. If the timed wait gives up first, the
    // signal must still arrive for Wait. The event dies right after, perhaps while Signal is
    // returning, so Signal may not touch it once the waiter can go.
    if (!event->TimedWait(TimeDelta::FromMicroseconds(i % 50))) event->Wait();
  }
}

TEST(WaitableEvent, WaitManyConsumesOneSignal) {
  WaitableEvent events[] = {{false, false}, {false, true}, {false, true}};
  WaitableEvent* reversed[] = {&events[2], &events[1], &events[0]};
  // Indices 0 and 1 are both signalled. The call picks events[1], at index 1, and takes that
  // signal alone, which leaves index 0 for the next call.
  EXPECT_EQ(WaitableEvent::WaitMany(reversed, 3), 1u);
  EXPECT_EQ(WaitableEvent::WaitMany(reversed, 3), 0u);
  for (int i = 0; i < 30; ++i) {
    const std::jthread signaller([&] { reversed[i % 3]->Signal(); });
    EXPECT_EQ(WaitableEvent::WaitMany(reversed, 3), i % 3u);
  }
}

TEST(ConditionVariable, LongestWaitLastsUntilSignalled) {
  Lock lock;
  ConditionVariable condition(&lock);
  bool signalled = false;
  lock.Acquire();
  std::thread([&] { EXPECT_FALSE(lock.Try()); }).join();
  // The lock is already held, so this thread cannot signal before TimedWait has released it.
  const std::jthread signaller([&] {
    const AutoLock guard(lock);
    signalled = true;
    condition.Signal();
  });
  condition.TimedWait(TimeDelta::Max());
  EXPECT_TRUE(signalled);
  lock.Release();
}

TEST(Thread, RunsTasksPostedBeforeItBindsItsLoop) {
  WaitableEvent may_bind(true, false);
  Thread::Options options;
  options.message_pump_factory = [&] {
    // Holds the new thread before it binds, so the three posts below reach a loop that is not yet
    // running.
    may_bind.Wait();
    return std::make_unique<MessagePumpDefault>();
  };
  Thread thread("a_name_of_more_than_15_letters");
  ASSERT_TRUE(thread.StartWithOptions(options));
  MessageLoop* loop = thread.message_loop();
  const PlatformThreadId id = thread.GetThreadId();
  EXPECT_EQ(loop->thread_name(), thread.thread_name());
  EXPECT_TRUE(loop->IsType(MessageLoop::Type::kCustom));
  std::string order;
  for (const char c : {'a', 'b', 'c'}) loop->PostTask(FROM_HERE, [&order, c] { order += c; });
  may_bind.Signal();

  EXPECT_TRUE(thread.WaitUntilThreadStarted());
  EXPECT_TRUE(thread.WaitUntilThreadStarted());
  EXPECT_FALSE(loop->task_runner()->RunsTasksOnCurrentThread());
  test::RunOn(loop, [&] {
    EXPECT_EQ(order, "abc");
    EXPECT_EQ(id, gettid());
    EXPECT_TRUE(loop->task_runner()->RunsTasksOnCurrentThread());
    EXPECT_EQ(PlatformThread::GetName(), thread.thread_name());
    EXPECT_EQ(KernelThreadName(), "a_name_of_more_");
  });
  thread.Stop();
  EXPECT_STREQ(ThreadIdNameManager::GetInstance()->GetName(id), "");
}

TEST(Thread, LosesNoTaskOfManyPostersAndKeepsTheOrderOfEach) {
  constexpr int kPosters = 8;
  constexpr int kTasks = 100'000;
  Thread thread("busy");
  ASSERT_TRUE(thread.Start());
  std::array<int, kPosters> next{};
  std::vector<std::jthread> posters;
  for (int& expected : next) {
    posters.emplace_back([&] {
      for (int i = 0; i < kTasks; ++i) {
        // The count moves only when task i finds exactly i before it: with task 5 lost it would
        // stay at 5. Just the loop's thread writes it, and it is read after Stop, so it needs no
        // atomic.
        thread.message_loop()->PostTask(FROM_HERE, [&expected, i] { expected += expected == i; });
      }
    });
  }
  posters.clear();
  thread.Stop();
  for (const int count : next) EXPECT_EQ(count, kTasks);
}

TEST(Thread, StopRunsReadyTasksDropsTheRestAndAllowsARestart) {
  Thread thread("restarted");
  thread.Stop();
  EXPECT_FALSE(thread.WaitUntilThreadStarted());
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(thread.StartWithOptions({MessageLoop::Type::kIO, 0x20000}));
    EXPECT_TRUE(thread.IsRunning());
    const scoped_refptr<SingleThreadTaskRunner> runner = thread.message_loop()->task_runner();
    // Each task holds a copy, so a use count of 1 at the end shows that the dropped and the
    // refused tasks were destroyed too.
    const auto runs = std::make_shared<int>();
    runner->PostTask(FROM_HERE, [runs] { *runs += MessageLoopForIO::current() != nullptr; });
    runner->PostDelayedTask(
        FROM_HERE, [runs] { ++*runs; }, kNever);
    thread.StopSoon();
    thread.Stop();
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_EQ(thread.message_loop(), nullptr);
    EXPECT_FALSE(runner->PostTask(FROM_HERE, [runs] { ++*runs; }));
    EXPECT_EQ(*runs, 1);
    EXPECT_EQ(runs.use_count(), 1);
  }
}

TEST(Thread, FailedStartLeavesTheStartersLoopAlone) {
  const test::LogCapture log;
  MessageLoop loop;
  Thread thread("huge");
  // A stack of 2^60 bytes cannot be mapped, so no thread is created. The same object then starts
  // normally with default options.
  EXPECT_FALSE(thread.StartWithOptions({MessageLoop::Type::kDefault, size_t{1} << 60}));
  EXPECT_EQ(log.Count("pthread_create: "), 1);
  EXPECT_EQ(log.Count("failed to create thread"), 1);
  EXPECT_EQ(MessageLoop::current(), &loop);
  EXPECT_EQ(thread.message_loop(), nullptr);
  EXPECT_TRUE(thread.StartAndWaitForTesting());
}

TEST(Thread, CanBeStoppedByTheExitManager) {
  struct Module {
    Thread thread{"module"};
  };
  // Has to exist before the first get(), whose deletion it runs when it goes out of scope, with
  // the thread still running.
  const AtExitManager manager;
  EXPECT_TRUE(Singleton<Module>::get()->thread.StartAndWaitForTesting());
}

TEST(PlatformThread, MainThreadKeepsTheProcessNameAndAForkedChildHasItsOwnId) {
  const std::string process_name = KernelThreadName();
  PlatformThread::SetName("renamed");
  EXPECT_STREQ(PlatformThread::GetName(), "renamed");
  EXPECT_EQ(KernelThreadName(), process_name);

  const pid_t child = fork();
  // In a child made by fork the only thread has the process id as its own; an id cached before the
  // fork would be the parent's. _exit skips the exit handlers inherited from the parent.
  if (child == 0) _exit(PlatformThread::CurrentId() == getpid() ? 0 : 1);
  int status = -1;
  waitpid(child, &status, 0);
  EXPECT_EQ(status, 0);
}

TEST(PlatformThread, LoweredPriorityHoldsForThatThreadOnly) {
  constexpr int kLoweredNice = 10;
  // nice(0) changes nothing and returns the current value, which Linux keeps per thread.
  const int own_nice = nice(0);
  Thread::Options options;
  options.priority = ThreadPriority::kLowered;
  Thread thread("lowered");
  ASSERT_TRUE(thread.StartWithOptions(options));
  // A test run that is nicer than that to begin with may lack the right to go back.
  EXPECT_GE(test::RunOn(thread.message_loop(), [] { return nice(0); }), kLoweredNice);
  EXPECT_EQ(nice(0), own_nice);
}

TEST(ThreadLocalStorage, DestroysValuesNewestSlotFirstUntilNoneIsLeft) {
  static std::string order;
  static int stubborn_calls = 0;
  static constinit ThreadLocalStorage::StaticSlot older, newer, freed, stubborn;
  static char a = 'a', b = 'b', c = 'c';
  const auto note = [](void* value) { order += *static_cast<char*>(value); };
  older.Initialize([](void* value) {
    order += *static_cast<char*>(value);
    newer.Set(&c);
  });
  newer.Initialize(note);
  freed.Initialize(note);
  stubborn.Initialize([](void* value) {
    ++stubborn_calls;
    stubborn.Set(value);
  });

  older.Set(&c);
  // At thread exit newer gives b, then older gives a and sets newer again, so another pass adds c.
  // stubborn refills itself and is given up after 256 calls. freed adds nothing, since its slot
  // was released.
  std::thread([] {
    EXPECT_EQ(older.Get(), nullptr);
    older.Set(&a);
    newer.Set(&b);
    stubborn.Set(&a);
    freed.Set(&a);
    freed.Free();
  }).join();
  EXPECT_EQ(order, "bac");
  EXPECT_EQ(stubborn_calls, 256);
  EXPECT_EQ(older.Get(), &c);
}

TEST(ThreadLocalStorage, The256thSlotIsFatal) {
  // Other tests of this process may have taken slots already.
  int issued = 0;
  // Free gives no number back, so each new slot is one higher until 255 is out and the next must
  // fail. The first number is just the starting point.
  while (issued < 255) {
    ThreadLocalStorage::StaticSlot slot;
    slot.Initialize(nullptr);
    if (issued != 0) {
      ASSERT_EQ(slot.slot_, issued + 1);
    }
    issued = slot.slot_;
    slot.Free();
  }
  EXPECT_DEATH(ThreadLocalStorage::Slot(), "Check failed: slot_ < kThreadLocalStorageSize");
}

TEST(WorkerPool, StartsAWorkerOnlyWhenNoneIsIdle) {
  const auto pool = MakeRefCounted<PosixDynamicThreadPool>("pool", kNever);
  WaitableEvent release(true, false);
  std::atomic<int> started = 0;
  const Closure block = [&] {
    ++started;
    release.Wait();
  };
  for (int i = 1; i <= 2; ++i) {
    pool->PostTask(FROM_HERE, block);
    // Waiting here makes sure the first worker is busy before the second post, which then needs a
    // worker of its own.
    EXPECT_TRUE(test::WaitUntil([&] { return started == i; }));
  }
  release.Signal();
  pool->WaitForWorkersForTesting(2, 2);
  pool->PostTask(FROM_HERE, block);
  EXPECT_TRUE(test::WaitUntil([&] { return started == 3; }));
  pool->WaitForWorkersForTesting(2, 2);
  pool->Terminate(true);
  pool->Terminate(true);
  EXPECT_TRUE(pool->HasOneRef());
}

TEST(WorkerPool, ATaskWhoseWorkerCouldNotStartWaitsForTheNextWorker) {
  const auto pool = MakeRefCounted<PosixDynamicThreadPool>("pool", kNever);
  std::atomic<int> runs = 0;
  const Closure task = [&] { ++runs; };
  pthread_attr_t defaults;
  ASSERT_EQ(pthread_getattr_default_np(&defaults), 0);
  pthread_attr_t huge_stack;
  pthread_attr_init(&huge_stack);
  pthread_attr_setstacksize(&huge_stack, size_t{1} << 60);
  // Changes the default for the whole process, so the pool's next pthread_create fails and the
  // task stays queued. It has to be undone before the second post, whose worker then runs both
  // tasks.
  ASSERT_EQ(pthread_setattr_default_np(&huge_stack), 0);
  {
    const test::LogCapture log;
    EXPECT_TRUE(pool->PostTask(FROM_HERE, task));
    EXPECT_EQ(log.Count("pthread_create: "), 1);
  }
  ASSERT_EQ(pthread_setattr_default_np(&defaults), 0);
  pthread_attr_destroy(&huge_stack);
  pthread_attr_destroy(&defaults);

  EXPECT_TRUE(pool->PostTask(FROM_HERE, task));
  EXPECT_TRUE(test::WaitUntil([&] { return runs == 2; }));
  // Only the worker that exists is joined.
  pool->Terminate(true);
  EXPECT_TRUE(pool->HasOneRef());
}

TEST(WorkerPool, IdleWorkersEndAndLaterPostsStartNewOnes) {
  const auto pool = MakeRefCounted<PosixDynamicThreadPool>("pool", TimeDelta::FromMilliseconds(1));
  for (int i = 0; i < 3; ++i) {
    WaitableEvent done(true, false);
    pool->PostTask(FROM_HERE, [&] { done.Signal(); });
    done.Wait();
    pool->WaitForWorkersForTesting(0, 0);
  }
  pool->Terminate(true);
}

TEST(WorkerPool, RunsOnMarkedThreadsUntilShutDown) {
  WaitableEvent done(true, false);
  const Closure task = [&] {
    EXPECT_TRUE(WorkerPool::RunsTasksOnCurrentThread());
    EXPECT_EQ(PlatformThread::GetName(), "WorkerPool/" + std::to_string(gettid()));
    done.Signal();
  };
  EXPECT_TRUE(WorkerPool::PostTask(FROM_HERE, task, false));
  done.Wait();
  EXPECT_FALSE(WorkerPool::RunsTasksOnCurrentThread());

  // Final for the whole process: later posts are refused.
  WorkerPool::ShutDownCleanly();
  const test::LogCapture log;
  EXPECT_FALSE(WorkerPool::PostTask(FROM_HERE, task, false));
  EXPECT_EQ(log.Count("This thread pool is already terminated.  Do not post new tasks."), 1);
}

}  // namespace
}  // namespace base
