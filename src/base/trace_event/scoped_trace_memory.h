#pragma once

#include <atomic>
#include <span>

namespace base::trace_event {

// While trace-memory recording is on, names what the calling thread is doing for as long as its
// scope lasts, so that allocations can be put down to it. The texts must be static.
class ScopedTraceMemory {
 public:
  struct Scope {
    const char* category;
    const char* name;
  };

  ScopedTraceMemory(const char* category, const char* name) : active_(enabled()) {
    if (active_) Initialize(category, name);
  }
  ScopedTraceMemory(const ScopedTraceMemory&) = delete;
  ScopedTraceMemory& operator=(const ScopedTraceMemory&) = delete;
  ~ScopedTraceMemory() {
    if (active_) Destroy();
  }

  static bool enabled() { return enabled_.load(std::memory_order_relaxed); }
  static void set_enabled(bool enabled) { enabled_.store(enabled); }

  // The calling thread's outermost scopes, at most 16.
  static std::span<const Scope> CurrentScopes();

 private:
  static void Initialize(const char* category, const char* name);
  static void Destroy();

  static constinit inline std::atomic<bool> enabled_{false};

  const bool active_;
};

}  // namespace base::trace_event
