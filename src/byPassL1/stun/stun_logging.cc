#include "byPassL1/stun/stun_logging.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace stun::Logging {
namespace {

constinit std::atomic<uint32_t> g_log_level = kLogError;

// Under the stream's lock, so that the lines of concurrent detections stay whole.
void VPrintMsg(const char* format, va_list arguments) {
  flockfile(stdout);
  std::vprintf(format, arguments);
  std::putchar('\n');
  funlockfile(stdout);
}

}  // namespace

void SetLogLevel(uint32_t level) { g_log_level = level; }

uint32_t GetLogLevel() { return g_log_level; }

void LogMsg(uint32_t level, const char* format, ...) {
  if (level > GetLogLevel()) return;
  va_list arguments;
  va_start(arguments, format);
  VPrintMsg(format, arguments);
  va_end(arguments);
}

}  // namespace stun::Logging
