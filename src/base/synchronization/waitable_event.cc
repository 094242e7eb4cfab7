#include "base/synchronization/waitable_event.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "base/logging.h"
#include "base/synchronization/condition_variable.h"
#include "base/synchronization/lock.h"

namespace base {
namespace {

// What one thread sleeps on for one wait; lives on that thread's stack. Its lock may be taken
// under the lock of an event, never the other way round.
class SyncWaiter final : public WaitableEvent::Waiter {
 public:
  bool Fire(WaitableEvent* signaling_event) override {
    {
      const AutoLock lock(lock_);
      if (fired_) return false;
      fired_ = true;
      signaling_event_ = signaling_event;
    }
    // Unlocked, so that the woken thread does not block at once. The waiter still exists: it
    // passes through the event's lock, which the caller holds, before it goes.
    condition_.Broadcast();
    return true;
  }

  bool Compare(void* tag) override { return this == tag; }

  // The event that fired, or null when `deadline` came first. Later signals are refused, and so
  // stay with their events.
  WaitableEvent* Await(std::optional<TimeTicks> deadline) {
    const AutoLock lock(lock_);
    while (!fired_) {
      if (!deadline) {
        condition_.Wait();
      } else if (const TimeTicks now = TimeTicks::Now(); now < *deadline) {
        condition_.TimedWait(*deadline - now);
      } else {
        fired_ = true;
      }
    }
    return signaling_event_;
  }

 private:
  bool fired_ = false;
  WaitableEvent* signaling_event_ = nullptr;
  Lock lock_;
  ConditionVariable condition_{&lock_};
};

}  // namespace

// Shared, so that a waiter can leave the list while the event is being destroyed.
struct WaitableEvent::WaitableEventKernel : RefCountedThreadSafe<WaitableEventKernel> {
  WaitableEventKernel(bool manual_reset, bool signaled)
      : manual_reset(manual_reset), signaled(signaled) {}

  bool TakeSignalLocked() {
    if (!signaled) return false;
    signaled = manual_reset;
    return true;
  }

  // Taking the lock also waits for a Signal() that is still firing the waiter.
  void Dequeue(SyncWaiter* waiter) {
    const AutoLock guard(lock);
    std::erase_if(waiters, [waiter](Waiter* entry) { return entry->Compare(waiter); });
  }

  Lock lock;
  const bool manual_reset;
  bool signaled;
  // Oldest first. Unlike a linked list, a vector does not allocate at every wait.
  std::vector<Waiter*> waiters;
};

WaitableEvent::WaitableEvent(bool manual_reset, bool initially_signaled)
    : kernel_(MakeRefCounted<WaitableEventKernel>(manual_reset, initially_signaled)) {}

WaitableEvent::~WaitableEvent() = default;

void WaitableEvent::Signal() {
  WaitableEventKernel& kernel = *kernel_;
  const AutoLock lock(kernel.lock);
  if (kernel.signaled) return;
  while (!kernel.waiters.empty()) {
    const bool accepted = kernel.waiters.front()->Fire(this);
    kernel.waiters.erase(kernel.waiters.begin());
    if (accepted && !kernel.manual_reset) return;
  }
  kernel.signaled = true;
}

void WaitableEvent::Reset() {
  const AutoLock lock(kernel_->lock);
  kernel_->signaled = false;
}

bool WaitableEvent::IsSignaled() {
  const AutoLock lock(kernel_->lock);
  return kernel_->TakeSignalLocked();
}

void WaitableEvent::Wait() { TimedWait(TimeDelta::FromSeconds(-1)); }

bool WaitableEvent::TimedWait(TimeDelta max_time) {
  std::optional<TimeTicks> deadline;
  if (max_time >= TimeDelta()) deadline = TimeTicks::Now() + max_time;

  const scoped_refptr<WaitableEventKernel> kernel = kernel_;
  SyncWaiter waiter;
  {
    const AutoLock lock(kernel->lock);
    if (kernel->TakeSignalLocked()) return true;
    kernel->waiters.push_back(&waiter);
  }
  const bool fired = waiter.Await(deadline) != nullptr;
  kernel->Dequeue(&waiter);
  return fired;
}

size_t WaitableEvent::WaitMany(WaitableEvent** events, size_t count) {
  const std::span<WaitableEvent*> unsorted(events, count);
  // Everyone locks in the order of addresses, so overlapping sets cannot deadlock.
  std::vector<WaitableEvent*> sorted(unsorted.begin(), unsorted.end());
  std::ranges::sort(sorted, std::less<>());
  CHECK(!sorted.empty() && std::ranges::adjacent_find(sorted) == sorted.end());

  SyncWaiter waiter;
  WaitableEvent* signaled = nullptr;
  for (WaitableEvent* event : sorted) event->kernel_->lock.Acquire();
  for (WaitableEvent* event : sorted) {
    if (!signaled && event->kernel_->TakeSignalLocked()) signaled = event;
  }
  for (WaitableEvent* event : sorted) {
    if (!signaled) event->kernel_->waiters.push_back(&waiter);
    event->kernel_->lock.Release();
  }

  if (!signaled) {
    signaled = waiter.Await(std::nullopt);
    for (WaitableEvent* event : sorted) event->kernel_->Dequeue(&waiter);
  }
  return std::ranges::find(unsorted, signaled) - unsorted.begin();
}

}  // namespace base
