#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <sstream>

#include "common/util/parameter_item.h"

namespace base {
class FilePath;
class FilePathWatcher;
class Thread;
}  // namespace base

// Writes a printf-style line through a category. The arguments cost nothing while it is off.
#define LOG_CATEGORY(category, ...) \
  ((category) ? (category)(__FILE__, __LINE__, __VA_ARGS__) : static_cast<void>(0))

// A log category: a topic whose lines are switched by the parameter "module:name", whatever the
// minimum log level. A global, or a member of the object that it speaks for. Any thread may use it.
class LogItem {
 public:
  static constexpr int kInfo = 0;
  static constexpr int kVerbose = -1;
  static constexpr int kOff = 0;
  static constexpr int kOn = 1;

  // Collects streamed text and writes it as one line at the end of the statement.
  class LogItemStream {
   public:
    LogItemStream(const LogItem& item, const char* text);
    ~LogItemStream();

    template <typename T>
    LogItemStream& operator<<(const T& value) {
      stream_ << value;
      return *this;
    }

   private:
    void FlushLog();

    std::ostringstream stream_;
    const LogItem& item_;
  };

  LogItem(int severity, const char* module, const char* name, int on);
  LogItem(const LogItem&) = delete;
  LogItem& operator=(const LogItem&) = delete;
  virtual ~LogItem();

  explicit operator bool() const {
    return std::atomic_ref(on_).load(std::memory_order_relaxed) != 0;
  }

  // Writes a line while the category is on.
  [[gnu::format(printf, 4, 5)]] void operator()(const char* file, int line, const char* format,
                                                ...) const;
  LogItemStream operator<<(const char* text) const;

  // Writes a line in any case. "[source->destination]" appears when both are given.
  [[gnu::format(printf, 6, 0)]] void log(const char* file, int line, const char* source,
                                         const char* destination, const char* format,
                                         va_list arguments) const;

  const char* Group() const { return item_.group(); }
  const char* Name() const { return item_.key(); }

  static void setCurrentTick(unsigned long tick);

  // Applies "config/logConfig.cfg" under `directory` as a parameter script, now and after each
  // change. Returns when the first application is done.
  static void StartLogConfigWatchTread(base::FilePath directory);

 private:
  // These run on the watch thread.
  static void StartWatchLogConfigureFile(base::FilePath path);
  static void OnLogConfigureChanged(const base::FilePath& path, bool error);
  static void HandleLogConfigureChanged(base::FilePath path, bool error);

  static std::atomic<uint64_t> _current_tick;
  // The thread and its watcher live until the process ends.
  static base::Thread* log_ConfigureWatchThread_;
  static base::FilePathWatcher* log_cfg_watcher_;
  static bool log_watch_on_handler_;  // An application of the file is pending.

  mutable int on_;  // std::atomic_ref cannot refer to a constant.
  ParameterItem item_;
  const int severity_;
};
