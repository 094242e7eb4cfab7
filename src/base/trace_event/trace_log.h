#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/synchronization/lock.h"
#include "base/time/time.h"

namespace base {

template <typename T>
struct DefaultSingletonTraits;

namespace trace_event {

inline constexpr char kPhaseComplete = 'X';
inline constexpr char kPhaseFlowBegin = 's';
inline constexpr char kPhaseFlowEnd = 'f';

// How to read an argument's 64 bits: as a signed number, or as the address of a text.
enum class TraceValueType : uint8_t { kInteger, kText };

struct TraceEventHandle {
  TraceTicks start;
};

// Echoes each trace event as a log line when the process runs with --trace-to-console. One for the
// process, never destroyed; any thread.
class TraceLog {
 public:
  // Bits of a category's flags.
  static constexpr unsigned char kEnabledForRecording = 0x1;
  static constexpr unsigned char kAnyEnabled = 0x1 | 0x4 | 0x8;

  static TraceLog* GetInstance();

  // The category's flags, at an address that stays valid.
  static const unsigned char* GetCategoryGroupEnabled(const char* category);

  TraceEventHandle AddTraceEventWithThreadIdAndTimestamp(
      char phase, const unsigned char* category_flags, const char* name, uint64_t id, int thread_id,
      TraceTicks timestamp, int argument_count, const char* const* argument_names,
      const TraceValueType* argument_types, const uint64_t* argument_values, unsigned flags);

  // Ends a complete event. Its duration is logged at verbose level 1.
  void UpdateTraceEventDuration(const unsigned char* category_flags, const char* name,
                                TraceEventHandle handle);

  // Marks the calling thread as one whose loop is blocked by a task that does not end.
  void SetCurrentThreadBlocksMessageLoop();
  bool CurrentThreadBlocksMessageLoop() const;

 private:
  friend struct DefaultSingletonTraits<TraceLog>;

  TraceLog();

  const bool echo_to_console_;
  Lock lock_;
  std::map<std::string, const unsigned char> category_flags_;
};

}  // namespace trace_event
}  // namespace base
