/*
 * Holds the flags of each trace category and writes events of enabled categories to the log at
 * once, without buffering them. Callers fetch a flags pointer once by category name and pass it
 * back with each event. The lock covers only the category map, as the flags never change once
 * entered.
 */
#include "base/trace_event/trace_log.h"

#include <string_view>

#include "base/command_line.h"
#include "base/logging.h"
#include "base/memory/singleton.h"

namespace base::trace_event {
namespace {

constexpr std::string_view kDisabledByDefaultPrefix = "disabled-by-default-";

constinit thread_local bool g_blocks_message_loop = false;

std::string ValueText(TraceValueType type, uint64_t value) {
  // The value carries the text's address, so the text must still be alive when the event is added.
  if (type == TraceValueType::kText) return reinterpret_cast<const char*>(value);
  return std::to_string(static_cast<int64_t>(value));
}

}  // namespace

// The switch is read once, when GetInstance() first makes the log, so the command line must be
// initialized before then to have an effect.
TraceLog::TraceLog()
    : echo_to_console_(CommandLine::InitializedForCurrentProcess() &&
                       CommandLine::ForCurrentProcess()->HasSwitch("trace-to-console")) {}

TraceLog* TraceLog::GetInstance() {
  return Singleton<TraceLog, LeakySingletonTraits<TraceLog>>::get();
}

const unsigned char* TraceLog::GetCategoryGroupEnabled(const char* category) {
  TraceLog* log = GetInstance();
  const bool enabled =
      log->echo_to_console_ && !std::string_view(category).starts_with(kDisabledByDefaultPrefix);
  const AutoLock lock(log->lock_);
  // A category already present keeps its entry, since emplace() does not overwrite. Map nodes do
  // not move on later insertions, so the returned address can be cached.
  return &log->category_flags_.emplace(category, enabled ? kEnabledForRecording : 0).first->second;
}

TraceEventHandle TraceLog::AddTraceEventWithThreadIdAndTimestamp(
    char phase, const unsigned char* category_flags, const char* name, uint64_t id, int thread_id,
    TraceTicks timestamp, int argument_count, const char* const* argument_names,
    const TraceValueType* argument_types, const uint64_t* argument_values, unsigned /*flags*/) {
  if (!(*category_flags & kAnyEnabled)) return {};
  std::string text = name;
  for (int i = 0; i < argument_count; ++i) {
    text.append(" ").append(argument_names[i]).append("=");
    text.append(ValueText(argument_types[i], argument_values[i]));
  }
  if (id != 0) text.append(" id=").append(std::to_string(id));
  LOG(INFO) << "trace " << thread_id << ' ' << phase << ' ' << text;
  // The non-null start marks the event as recorded, and UpdateTraceEventDuration() later measures
  // from it.
  return {timestamp};
}

void TraceLog::UpdateTraceEventDuration(const unsigned char* category_flags, const char* name,
                                        TraceEventHandle handle) {
  VLOG_IF(1, *category_flags & kAnyEnabled)
      << "trace " << name << " took " << TraceTicks::Now() - handle.start;
}

void TraceLog::SetCurrentThreadBlocksMessageLoop() { g_blocks_message_loop = true; }

bool TraceLog::CurrentThreadBlocksMessageLoop() const { return g_blocks_message_loop; }

}  // namespace base::trace_event
