#include "common/util/log_item.h"

#include <string_view>

#include "base/logging.h"
#include "base/strings/stringprintf.h"

namespace {

constexpr int kLargestSwitchValue = 0xff'ffff;
constexpr size_t kLongestLine = 2047;

const char* BaseName(const char* path) {
  const size_t separator = std::string_view(path).find_last_of("/\\");
  return separator == std::string_view::npos ? path : path + separator + 1;
}

}  // namespace

constinit std::atomic<uint64_t> LogItem::_current_tick = 0;

LogItem::LogItem(int severity, const char* module, const char* name, int on)
    : on_(on), item_(module, name, &on_, nullptr, 0, kLargestSwitchValue), severity_(severity) {}

LogItem::~LogItem() = default;

void LogItem::operator()(const char* file, int line, const char* format, ...) const {
  if (!*this) return;
  va_list arguments;
  va_start(arguments, format);
  log(file, line, nullptr, nullptr, format, arguments);
  va_end(arguments);
}

void LogItem::log(const char* file, int line, const char* source, const char* destination,
                  const char* format, va_list arguments) const {
  std::string text = base::StringPrintf("[%s(%d)][%s:%s]  ", BaseName(file), line, Group(), Name());
  if (source && destination) base::StringAppendF(&text, "[%s->%s]", source, destination);
  base::StringAppendV(&text, format, arguments);
  logging::LogMessage(nullptr, 0, severity_).stream()
      << std::string_view(text).substr(0, kLongestLine);
}

LogItem::LogItemStream LogItem::operator<<(const char* text) const { return {*this, text}; }

void LogItem::setCurrentTick(unsigned long tick) {
  _current_tick.store(tick, std::memory_order_relaxed);
}

LogItem::LogItemStream::LogItemStream(const LogItem& item, const char* text) : item_(item) {
  stream_ << text;
}

LogItem::LogItemStream::~LogItemStream() { FlushLog(); }

void LogItem::LogItemStream::FlushLog() {
  if (item_) VLOG(0) << stream_.view();
}
