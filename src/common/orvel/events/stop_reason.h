#pragma once

#include <cstdint>

namespace kry {

// Why a device stops. An endpoint engine may use further numbers.
enum class StopReason : int32_t { kUnspecified = 0 };

}  // namespace kry
