#pragma once

#include <cstdint>

namespace tracked_objects {

// A count of milliseconds, or of anything else that tasks consume.
using NowFunction = uint32_t (*)();

enum class TimeSourceType { kWallTime, kOther };

// Replaces the monotonic clock for task tracking. It is read when tracking starts.
void SetAlternateTimeSource(NowFunction function, TimeSourceType type);
NowFunction GetAlternateTimeSource();
TimeSourceType GetTimeSourceType();

}  // namespace tracked_objects
