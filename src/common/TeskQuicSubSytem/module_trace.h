#pragma once

#include <array>
#include <atomic>

#include "base/logging.h"

enum ModuleTraceArea : int {
  kTraceEngineInit = 0,
  kTraceEndpointCreation = 1,
  kTraceClientEndpoint = 2,
  kTraceSocketSystem = 4,  // Also the layer engines.
};

// The switch of each area. All are off until qc_module_init.
inline constinit std::array<std::atomic<bool>, 5> log_table{};

#define MODULE_TRACE(area) VLOG_IF(1, log_table[area].load(std::memory_order_relaxed))
