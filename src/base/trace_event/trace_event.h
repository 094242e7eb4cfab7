#pragma once

// What traced code uses. With tracing off, each costs the test of one flag.

#include <atomic>
#include <cstdint>
#include <initializer_list>

#include "base/location.h"
#include "base/trace_event/trace_log.h"

namespace base::trace_event {

// A category in static storage, which looks its flags up once. Any thread.
class TraceCategory {
 public:
  constexpr explicit TraceCategory(const char* name) : name_(name) {}

  const char* name() const { return name_; }
  bool enabled() { return (*flags() & TraceLog::kAnyEnabled) != 0; }

  const unsigned char* flags() {
    const unsigned char* flags = flags_.load(std::memory_order_acquire);
    if (!flags) [[unlikely]] {
      flags = TraceLog::GetCategoryGroupEnabled(name_);
      flags_.store(flags, std::memory_order_release);
    }
    return flags;
  }

 private:
  const char* const name_;
  std::atomic<const unsigned char*> flags_{nullptr};
};

// The outermost units of a thread's work: tasks and descriptor notifications.
inline constinit TraceCategory g_toplevel_category{"toplevel"};

struct TraceArgument {
  TraceArgument(const char* name, int64_t number)
      : name(name), type(TraceValueType::kInteger), value(number) {}
  TraceArgument(const char* name, const char* text)
      : name(name), type(TraceValueType::kText), value(reinterpret_cast<uintptr_t>(text)) {}

  const char* name;
  TraceValueType type;
  uint64_t value;
};

// Records an event of the calling thread at this moment.
TraceEventHandle AddTraceEvent(char phase, TraceCategory& category, const char* name, uint64_t id,
                               std::initializer_list<TraceArgument> arguments);

// A complete event that lasts as long as its scope.
class ScopedTraceEvent {
 public:
  ScopedTraceEvent(TraceCategory& category, const char* name,
                   std::initializer_list<TraceArgument> arguments)
      : category_(category), name_(name) {
    if (category.enabled()) handle_ = AddTraceEvent(kPhaseComplete, category, name, 0, arguments);
  }

  // The run of a task that was posted from `source`.
  ScopedTraceEvent(TraceCategory& category, const char* name,
                   const tracked_objects::Location& source)
      : ScopedTraceEvent(category, name,
                         {{"src_file", source.file_name()}, {"src_func", source.function_name()}}) {
  }

  ScopedTraceEvent(const ScopedTraceEvent&) = delete;
  ScopedTraceEvent& operator=(const ScopedTraceEvent&) = delete;

  ~ScopedTraceEvent() {
    if (handle_.start.is_null()) return;
    TraceLog::GetInstance()->UpdateTraceEventDuration(category_.flags(), name_, handle_);
  }

 private:
  TraceCategory& category_;
  const char* const name_;
  TraceEventHandle handle_;
};

}  // namespace base::trace_event
