/*
 * Holds a replacement clock and its kind for the whole process in two atomics. Until one is set,
 * the function is null and the kind is wall time.
 */
#include "base/tracking/alternate_time_source.h"

#include <atomic>

namespace tracked_objects {
namespace {

constinit std::atomic<NowFunction> g_function{nullptr};
constinit std::atomic<TimeSourceType> g_type{TimeSourceType::kWallTime};

}  // namespace

void SetAlternateTimeSource(NowFunction function, TimeSourceType type) {
  g_function = function;
  g_type = type;
}

NowFunction GetAlternateTimeSource() { return g_function; }

TimeSourceType GetTimeSourceType() { return g_type; }

}  // namespace tracked_objects
