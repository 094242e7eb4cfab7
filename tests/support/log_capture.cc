#include "support/log_capture.h"

#include "base/lazy_instance.h"
#include "base/log_rate_limiter.h"
#include "base/synchronization/lock.h"

namespace test {
namespace {

// Outlives every capture, since another thread may be inside the handler when one ends.
struct Captured {
  base::Lock lock;
  std::vector<LogCapture::Line> lines;
};

constinit base::LeakyLazyInstance<Captured> g_captured;

bool Capture(int severity, const char* /*file*/, int /*line*/, size_t message_start,
             const std::string& text) {
  if (severity == logging::kFatal) return false;
  const base::AutoLock lock(g_captured.Get().lock);
  g_captured.Get().lines.push_back({severity, text.substr(0, message_start),
                                    text.substr(message_start, text.size() - message_start - 1)});
  return true;
}

}  // namespace

LogCapture::LogCapture() : previous_handler_(logging::GetLogMessageHandler()) {
  const base::AutoLock lock(g_captured.Get().lock);
  g_captured.Get().lines.clear();
  logging::SetLogMessageHandler(&Capture);
}

LogCapture::~LogCapture() { logging::SetLogMessageHandler(previous_handler_); }

std::vector<LogCapture::Line> LogCapture::lines() const {
  const base::AutoLock lock(g_captured.Get().lock);
  return g_captured.Get().lines;
}

std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> messages;
  for (const Line& line : lines()) messages.push_back(line.message);
  return messages;
}

int LogCapture::Count(std::string_view text) const {
  int count = 0;
  for (const Line& line : lines()) count += line.message.find(text) != std::string::npos;
  return count;
}

UnbudgetedStrangerLines::UnbudgetedStrangerLines()
    : previous_(base::LogBudget::Shared().bytes_per_second()) {
  base::LogBudget::Shared().set_bytes_per_second(UINT32_MAX);
}

UnbudgetedStrangerLines::~UnbudgetedStrangerLines() {
  base::LogBudget::Shared().set_bytes_per_second(previous_);
}

}  // namespace test
