#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>

#include "base/logging.h"
#include "base/time/time.h"
#include "common/util/parameter.h"

// Rotates the settings' log file when it is larger than `max_size`, to `backup_directory` (which
// ends with "/") + `base_name` + a time stamp. Logging is then set up anew, and so it is for a file
// that is empty or missing. It always appends, whatever the settings say, so no line is lost.
// A `max_size` of 0 is for start-up. Main thread only.
void backup_log_file(const logging::LoggingSettings& settings, const char* base_name,
                     const char* backup_directory, int max_size);

// Whether to say that the rotation's rename failed. The rotation retries on every tick, so a
// failure that lasts is said at once and then once a minute, and a success starts afresh. One
// thread.
class RenameFailureReport {
 public:
  static constexpr base::TimeDelta kInterval = base::TimeDelta::FromSeconds(60);

  bool Failed(base::TimeTicks now);
  void Succeeded() { last_report_.reset(); }

 private:
  std::optional<base::TimeTicks> last_report_;
};

extern Parameter<long> param_ue_max_log_size;  // system:ue_max_log_size

// A log message handler for every program that writes a log, the front gateway aside. It counts
// the bytes of the log that logging::SetLogSettings named, and at the size above replaces its
// ".bak" file with it. Lines that other threads log meanwhile wait for the move, are kept, and
// count towards the new log. Never consumes a line.
bool ue_log_rotation_call_back(int severity, const char* file, int line, size_t message_start,
                               const std::string& text);
void backup_device_log_file(int unused);

// A log message handler that consumes every line, writing it to `g_log_fd` unless that is 0.
extern std::atomic<int> g_log_fd;
bool LogMessageHandlerFunction(int severity, const char* file, int line, size_t message_start,
                               const std::string& text);
