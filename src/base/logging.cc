/*
 * Builds each log line on the stack of the thread that logs it and delivers it when the statement
 * ends. The constructor writes the prefix, the caller streams the text, and the destructor ends
 * the line, charges the shared budget, offers the line to the message handler and then writes it
 * out. A FATAL line that no handler consumed goes on to the assert handler or the debugger break.
 * RawLog bypasses all of this and writes straight to standard error.
 */
#include "base/logging.h"

#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <memory>
#include <string_view>

#include "base/debug/debugger.h"
#include "base/debug/stack_trace.h"
#include "base/eintr.h"
#include "base/log_rate_limiter.h"
#include "base/logging_state.h"
#include "base/safe_strerror.h"
#include "base/threading/platform_thread.h"
#include "base/time/time.h"
#include "base/vlog.h"

namespace logging {

constinit std::atomic<int> internal::g_min_log_level{kInfo};
constinit std::atomic<uint32_t> internal::g_destination{kLogToStderr};
constinit std::atomic<const VlogInfo*> internal::g_vlog_info{nullptr};
constinit LoggingSettings* g_ue_settings = nullptr;

namespace {

// Held in one atomic as a whole, so a line never mixes the choices of two SetLogItems calls.
struct PrefixItems {
  bool process_id = false;
  bool thread_id = false;
  bool timestamp = true;
  bool tick_count = false;
};

constinit std::atomic<PrefixItems> g_prefix_items{PrefixItems{}};
constinit std::atomic<LogMessageHandler> g_message_handler{nullptr};
constinit std::atomic<LogAssertHandler> g_assert_handler{nullptr};

void WriteTimestamp(std::ostream& stream) {
  timeval now{};
  gettimeofday(&now, nullptr);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char text[96];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d:%06ld ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                now.tv_usec);
  stream << text;
  // Messages that set a field width count on being padded with zeros.
  stream.fill('0');
}

void WriteSeverity(std::ostream& stream, LogSeverity severity) {
  static constexpr const char* kNames[] = {"INFO", "WARNING", "ERROR", "FATAL"};
  if (severity < 0) {
    // Severity -2 prints as VERBOSE2. Widening first keeps the negation of the lowest int from
    // overflowing.
    stream << "VERBOSE" << -int64_t{severity};
  } else {
    stream << (severity < std::ssize(kNames) ? kNames[severity] : "UNKNOWN");
  }
}

void WriteToDestinations(LogSeverity severity, std::string_view text) {
  const uint32_t destination = internal::g_destination.load();
  // Errors and fatal lines reach standard error even when the destination names only the file.
  if ((destination & kLogToStderr) || severity >= kError) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }
  if (destination & kLogToFile) internal::WriteToLogFile(text);
}

void WriteUnbuffered(std::string_view text) {
  while (!text.empty()) {
    const ssize_t written =
        base::RetryOnEintr([text] { return write(STDERR_FILENO, text.data(), text.size()); });
    if (written < 0) return;
    // write() may take only part: if 4 of 10 bytes went out, the next round sends the other 6.
    text.remove_prefix(written);
  }
}

}  // namespace

void SetLogSettings(LoggingSettings* settings) { g_ue_settings = settings; }

// A level of 7 is stored as 3, so LOG(FATAL) can never be turned off.
void SetMinLogLevel(int level) { internal::g_min_log_level.store(std::min(level, kFatal)); }

int GetMinLogLevel() { return internal::g_min_log_level.load(std::memory_order_relaxed); }

// The result is at least -1, which already turns VLOG(0) off.
int GetVlogVerbosity() { return std::max(-1, internal::NegateLevel(GetMinLogLevel())); }

int GetVlogLevelHelper(const char* file, size_t size) {
  // Pairs with the release store that publishes the table, so its contents are complete once the
  // pointer is seen.
  const VlogInfo* table = internal::g_vlog_info.load(std::memory_order_acquire);
  // The size of "a.cc" is 5 with its terminator, so the view takes 4 characters.
  return table ? table->GetVlogLevel({file, size - 1}) : GetVlogVerbosity();
}

void SetLogItems(bool process_id, bool thread_id, bool timestamp, bool tick_count) {
  g_prefix_items.store({process_id, thread_id, timestamp, tick_count});
}

void SetLogMessageHandler(LogMessageHandler handler) { g_message_handler.store(handler); }

LogMessageHandler GetLogMessageHandler() { return g_message_handler.load(); }

void SetLogAssertHandler(LogAssertHandler handler) { g_assert_handler.store(handler); }

// `message` must not be null. The minimum level is at most kFatal, so a fatal message is always
// written before the break.
void RawLog(int level, const char* message) {
  if (level >= GetMinLogLevel()) {
    const std::string_view text = message;
    WriteUnbuffered(text);
    if (!text.empty() && text.back() != '\n') WriteUnbuffered("\n");
  }
  if (level == kFatal) base::debug::BreakDebugger();
}

void LogErrorNotReached(const char* file, int line) {
  // Built without LOG_IS_ON, so the minimum level does not silence this line.
  LogMessage(file, line, kError).stream() << "NOTREACHED() hit.";
}

// The PLOG macros pass this as a constructor argument, so errno is read before the prefix or the
// streamed operands can change it.
int GetLastSystemErrorCode() { return errno; }

std::string SystemErrorCodeToString(int code) { return base::safe_strerror(code); }

LogMessage::LogMessage(const char* file, int line, LogSeverity severity)
    : severity_(severity), file_(file), line_(line) {
  Init(file, line);
}

LogMessage::LogMessage(const char* file, int line, const char* condition)
    : LogMessage(file, line, kFatal) {
  stream_ << "Check failed: " << condition << ". ";
}

LogMessage::LogMessage(const char* file, int line, std::string* result)
    : LogMessage(file, line, kFatal, result) {}

LogMessage::LogMessage(const char* file, int line, LogSeverity severity, std::string* result)
    : LogMessage(file, line, severity) {
  // Frees the text on every way out. For CHECK_EQ(a, b) with 1 and 2 it holds "a == b (1 vs. 2)".
  const std::unique_ptr<std::string> text(result);
  stream_ << "Check failed: " << *text;
}

LogMessage::~LogMessage() {
  // Streaming a null text fails the stream, which would also cost the line its end.
  stream_.clear();
  if (severity_ == kFatal && !base::debug::BeingDebugged()) {
    stream_.put('\n');
    base::debug::StackTrace().OutputToStream(&stream_);
  }
  stream_.put('\n');
  const std::string text = std::move(stream_).str();
  // Comes before the handler, so a line that the handler consumes is charged too, and a line that
  // the handler logs itself cannot take over the mark. The size includes the prefix and the line
  // end.
  base::internal::ChargeRationedLine(text.size());

  const LogMessageHandler handler = GetLogMessageHandler();
  if (handler && handler(severity_, file_, line_, message_start_, text)) return;
  WriteToDestinations(severity_, text);

  if (severity_ != kFatal) return;
  // If the assert handler returns, the process goes on after the FATAL line.
  const LogAssertHandler assert_handler = g_assert_handler.load();
  if (!assert_handler) base::debug::BreakDebugger();
  assert_handler(text);
}

// With process id 71 and thread id 72 switched on, an INFO line has "[71:72:INFO:" after its
// timestamp.
void LogMessage::Init(const char* file, int line) {
  const PrefixItems items = g_prefix_items.load();
  if (items.timestamp) WriteTimestamp(stream_);
  stream_ << '[';
  if (items.process_id) stream_ << getpid() << ':';
  if (items.thread_id) stream_ << base::PlatformThread::CurrentId() << ':';
  if (items.tick_count) stream_ << base::TimeTicks::Now().ToInternalValue() << ':';
  WriteSeverity(stream_, severity_);
  stream_ << ':' << internal::BaseName(file ? file : "") << '(' << line << ")] ";
  // The offset at which the caller's text begins, which lets a handler skip the prefix: 16 after
  // "[INFO:a.cc(12)] ".
  message_start_ = stream_.view().size();
}

ErrnoLogMessage::ErrnoLogMessage(const char* file, int line, LogSeverity severity, int error)
    : error_(error), message_(file, line, severity) {}

// This body runs before message_ is destroyed, so the error text still gets into the line that its
// destructor writes.
ErrnoLogMessage::~ErrnoLogMessage() { stream() << ": " << SystemErrorCodeToString(error_); }

}  // namespace logging
