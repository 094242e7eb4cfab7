#include "common/util/log_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <utility>

#include "base/strings/stringprintf.h"
#include "base/time/time.h"
#include "common/orvel/system_util.h"
#include "common/orvel/version.h"

namespace {

constexpr mode_t kBackupDirectoryMode = 0755;

// The device's log takes one line at a time through its count: a line that another thread logs
// while the log is moved aside waits, and then counts towards the new log, which is where it
// lands. Counted beside the move, such lines would count towards neither file, and a move that a
// busy machine holds up would let both grow far past the limit. Taken before the logging core's
// own lock, never while it is held.
constinit std::mutex g_device_log_lock;
int64_t g_device_log_size = 0;
bool g_device_log_measured = false;
// When the device's log was last looked for.
std::chrono::steady_clock::time_point g_device_log_looked_for;
constexpr std::chrono::seconds kDeviceLogLookInterval{1};
// Whether this thread is in the count, so that a line logged by the move itself goes straight on.
thread_local bool t_counting_device_line = false;

void OpenLog(const logging::LoggingSettings& settings) {
  logging::InitLogging(settings);
  logging::SetLogItems(/*process_id=*/false, /*thread_id=*/true, /*timestamp=*/true,
                       /*tick_count=*/false);
}

bool RenameLog(const char* path, const std::string& new_name,
               RenameFailureReport* report = nullptr) {
  if (std::rename(path, new_name.c_str()) == 0) {
    if (report) report->Succeeded();
    return true;
  }
  if (!report || report->Failed(base::TimeTicks::Now())) {
    std::cerr << "rename log file failed, new file name:" << new_name << std::endl;
  }
  return false;
}

// backup_log_file runs on the main thread alone.
RenameFailureReport g_rotation_rename_report;

std::string BackupName(const char* directory, const char* base_name) {
  base::Time::Exploded now;
  base::Time::Now().Explode(/*is_local=*/true, &now);
  return base::StringPrintf("%s%s.%04d-%02d-%02d-%02d-%02d-%02d-%03d", directory, base_name,
                            now.year, now.month, now.day_of_month, now.hour, now.minute, now.second,
                            now.millisecond);
}

}  // namespace

bool RenameFailureReport::Failed(base::TimeTicks now) {
  if (last_report_ && now - *last_report_ < kInterval) return false;
  last_report_ = now;
  return true;
}

Parameter<long> param_ue_max_log_size("system", "ue_max_log_size", 50'000'000);

constinit std::atomic<int> g_log_fd = 0;

void backup_log_file(const logging::LoggingSettings& settings, const char* base_name,
                     const char* backup_directory, int max_size) {
  const int64_t size = OrvelGetFileSize(settings.log_file);
  if (size > 0 && size < max_size) return;

  if (size > max_size) {
    logging::CloseLogFile();
    mkdir(backup_directory, kBackupDirectoryMode);  // A failure shows in the rename.
    const bool moved = RenameLog(settings.log_file, BackupName(backup_directory, base_name),
                                 &g_rotation_rename_report);
    // The next tick tries again. At start-up, though, logging has yet to be set up.
    if (!moved && max_size != 0) return;
  }

  // Another thread may already have written to the new file.
  logging::LoggingSettings appending = settings;
  appending.old_file_mode = logging::OldFileMode::kAppend;
  OpenLog(appending);
  VLOG(0) << "tesk_version:" << kry_get_version();
}

namespace {

// A log removed or moved away would take every line into a file that nobody can read, and hold
// its disk space, until the next rotation. So once a second its name is looked for, and a log that
// has gone is opened again under it; what fails then, the log says on standard error. Under
// g_device_log_lock.
void ReopenWhenGone(const logging::LoggingSettings& settings) {
  const auto now = std::chrono::steady_clock::now();
  if (now - g_device_log_looked_for < kDeviceLogLookInterval) return;
  g_device_log_looked_for = now;
  struct stat status {};
  if (stat(settings.log_file, &status) == 0) return;
  logging::LoggingSettings appending = settings;
  appending.old_file_mode = logging::OldFileMode::kAppend;
  OpenLog(appending);
  g_device_log_size = 0;
}

}  // namespace

bool ue_log_rotation_call_back(int, const char*, int, size_t, const std::string& text) {
  if (t_counting_device_line) return false;
  const std::lock_guard lock(g_device_log_lock);
  t_counting_device_line = true;
  const logging::LoggingSettings* settings = logging::g_ue_settings;
  if (settings) ReopenWhenGone(*settings);
  if (settings && !std::exchange(g_device_log_measured, true)) {
    g_device_log_size += OrvelGetFileSize(settings->log_file);
  }
  if ((g_device_log_size += static_cast<int64_t>(text.size())) >= param_ue_max_log_size.get()) {
    backup_device_log_file(0);
    g_device_log_size = 0;
  }
  t_counting_device_line = false;
  return false;
}

void backup_device_log_file(int /*unused*/) {
  const logging::LoggingSettings* settings = logging::g_ue_settings;
  if (!settings) {
    std::cerr << "log setting is null!" << std::endl;
    return;
  }
  logging::CloseLogFile();
  const std::string backup = std::string(settings->log_file) + ".bak";
  std::remove(backup.c_str());
  RenameLog(settings->log_file, backup);
  logging::LoggingSettings appending = *settings;
  appending.old_file_mode = logging::OldFileMode::kAppend;
  OpenLog(appending);
}

bool LogMessageHandlerFunction(int, const char*, int, size_t, const std::string& text) {
  if (const int fd = g_log_fd) {
    // There is nowhere to report that the log cannot be written.
    [[maybe_unused]] const ssize_t written = write(fd, text.data(), text.size());
  }
  return true;
}
