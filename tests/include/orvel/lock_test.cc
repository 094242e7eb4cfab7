/*
 * Runs the locks against real threads, arranged so that a broken promise shows as a wrong value or
 * as a hang. Threads are declared after the locals they use, so they are joined before those go.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "include/orvel/mutex.h"
#include "include/orvel/rw_lock.h"
#include "include/orvel/semaphore.h"
#include "support/wait.h"

namespace kry {
namespace {

TEST(Semaphore, ReleasesOneWaiterForEachSignalAndRemembersTheRest) {
  semaphore gate(2);
  std::atomic<int> passed = 0;
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 5; ++i) {
    waiters.emplace_back([&] {
      gate.wait();
      ++passed;
    });
  }
  for (int expected = 2; expected <= 5; ++expected) {
    EXPECT_TRUE(test::WaitUntil([&] { return passed == expected; })) << passed;
    gate.signal();
  }
  // The initial 2 and four signals make six passes for five waiters. The sixth must have been
  // kept, or this wait hangs.
  gate.wait();
}

TEST(Semaphore, MayBeDestroyedAsSoonAsTheWaitReturns) {
  for (int round = 0; round < 300; ++round) {
    auto done = std::make_unique<semaphore>(0);
    int result = -1;
    std::jthread worker([&result, round, done = done.get()] {
      result = round;
      done->signal();
    });
    done->wait();
    // The worker may still be inside signal() here, so signal() must not touch the semaphore once
    // it has let the waiter go.
    done.reset();
    ASSERT_EQ(result, round);
  }
}

TEST(RWLock, AdmitsReadersPastAWaitingWriter) {
  RWLock lock;
  std::atomic<bool> writer_started = false;
  bool written = false;
  std::jthread writer;
  {
    ReaderLock outer(lock);
    writer = std::jthread([&] {
      writer_started = true;
      WriterLock guard(lock);
      written = true;
    });
    EXPECT_TRUE(test::WaitUntil([&] { return writer_started.load(); }));
    // If new readers queued behind a waiting writer, this join would never return, because outer
    // keeps the writer out.
    std::jthread([&] { ReaderLock other_thread(lock); }).join();
    ReaderLock nested(lock);
    EXPECT_FALSE(written);
  }
  writer.join();
  EXPECT_TRUE(written);
}

TEST(StackLock, LendsItsLockToAConditionVariable) {
  Mutex mutex("turn", 5);
  std::condition_variable_any changed;
  bool ready = false;
  std::jthread setter;
  // Taken before the setter starts, so ready stays false until wait() gives up the lock.
  StackLock lock(mutex, __func__, __FILE__, __LINE__);
  setter = std::jthread([&] {
    StackLock inner(mutex);
    ready = true;
    changed.notify_one();
  });
  EXPECT_FALSE(ready);
  changed.wait(lock.GetLock(), [&] { return ready; });
}

}  // namespace
}  // namespace kry
