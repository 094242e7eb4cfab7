#pragma once

#include <cstdint>

// The STUN client's own log: printf-style lines on standard output, under one level for the whole
// process.

namespace stun {

inline constexpr uint32_t kLogError = 0;
inline constexpr uint32_t kLogProgress = 1;

namespace Logging {

void SetLogLevel(uint32_t level);
uint32_t GetLogLevel();

[[gnu::format(printf, 2, 3)]] void LogMsg(uint32_t level, const char* format, ...);

}  // namespace Logging
}  // namespace stun
