/*
 * Splits the arguments into the three parallel arrays that TraceLog takes, and adds the calling
 * thread's id and the current time.
 */
#include "base/trace_event/trace_event.h"

#include <vector>

#include "base/threading/platform_thread.h"

namespace base::trace_event {

TraceEventHandle AddTraceEvent(char phase, TraceCategory& category, const char* name, uint64_t id,
                               std::initializer_list<TraceArgument> arguments) {
  std::vector<const char*> names;
  std::vector<TraceValueType> types;
  std::vector<uint64_t> values;
  for (const TraceArgument& argument : arguments) {
    names.push_back(argument.name);
    types.push_back(argument.type);
    values.push_back(argument.value);
  }
  // The arrays are only lent for this call. The handle's start is null if the category is off,
  // which tells ScopedTraceEvent to skip the duration.
  return TraceLog::GetInstance()->AddTraceEventWithThreadIdAndTimestamp(
      phase, category.flags(), name, id, PlatformThread::CurrentId(), TraceTicks::Now(),
      static_cast<int>(arguments.size()), names.data(), types.data(), values.data(), 0);
}

}  // namespace base::trace_event
