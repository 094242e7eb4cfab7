/*
 * Keeps the managers as a stack linked through next_manager_, with registrations and runs going to
 * the top one. Managers must be destroyed in the reverse order of their creation, since each
 * restores the one it found.
 */
#include "base/at_exit.h"

#include <atomic>
#include <utility>

#include "base/bind.h"

namespace base {
namespace {

constinit std::atomic<AtExitManager*> g_top_manager{nullptr};

}  // namespace

AtExitManager::AtExitManager() : next_manager_(g_top_manager.load()) { g_top_manager.store(this); }

AtExitManager::~AtExitManager() {
  if (!g_top_manager.load()) return;
  ProcessCallbacksNow();
  // Unlinked only after the run, so that what callbacks register still lands in this manager.
  g_top_manager.store(next_manager_);
}

void AtExitManager::RegisterCallback(void (*function)(void*), void* argument) {
  RegisterTask(Bind(function, argument));
}

void AtExitManager::RegisterTask(Closure task) {
  AtExitManager* manager = g_top_manager.load();
  if (!manager) return;
  const AutoLock lock(manager->lock_);
  manager->stack_.push_back(std::move(task));
}

void AtExitManager::ProcessCallbacksNow() {
  AtExitManager* manager = g_top_manager.load();
  if (!manager) return;
  // Unlocked, because a callback may join a thread that registers on its way out.
  while (const Closure task = manager->TakeNewestTask()) task.Run();
}

// Takes one task per call, so a task that a callback registers runs before the older ones. The
// empty closure ends the caller's loop.
Closure AtExitManager::TakeNewestTask() {
  const AutoLock lock(lock_);
  if (stack_.empty()) return {};
  Closure task = std::move(stack_.back());
  stack_.pop_back();
  return task;
}

}  // namespace base
