#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "base/lazy_instance.h"
#include "base/logging.h"
#include "base/logging_state.h"
#include "base/safe_strerror.h"

namespace logging {
namespace {

// The one log file of the process. Never destroyed; any thread.
//
// A line that cannot be written (the disk is full, the folder has gone) is lost, and standard
// error hears of it at once and then once a minute while it lasts. The file is opened again for
// the next line, and the first line that fits is preceded by the count of those lost.
class LogFile {
 public:
  static constexpr std::chrono::seconds kFailureReportInterval{60};

  bool Reopen(const char* path, OldFileMode old_file_mode) {
    const std::lock_guard lock(mutex_);
    CloseLocked();
    name_ = path;
    if (old_file_mode == OldFileMode::kDelete) unlink(path);
    return OpenLocked();
  }

  void Write(std::string_view text) {
    const std::lock_guard lock(mutex_);
    if (lost_lines_ > 0) {
      const std::string notice =
          "the log lost " + std::to_string(lost_lines_) + " lines that it could not write\n";
      if (!WriteLocked(notice)) return LostLocked(errno);
      lost_lines_ = 0;
      failure_reported_.reset();
    }
    if (!WriteLocked(text)) LostLocked(errno);
  }

  void Close() {
    const std::lock_guard lock(mutex_);
    CloseLocked();
  }

 private:
  bool OpenLocked() {
    if (!file_) file_ = std::fopen(name_.c_str(), "a");
    return file_ != nullptr;
  }

  // False with errno set.
  bool WriteLocked(std::string_view text) {
    if (!OpenLocked()) return false;
    const bool written = std::fwrite(text.data(), 1, text.size(), file_) == text.size();
    return std::fflush(file_) == 0 && written;
  }

  // Written straight to standard error: the logging core holds this lock.
  void LostLocked(int error) {
    ++lost_lines_;
    CloseLocked();
    const auto now = std::chrono::steady_clock::now();
    if (failure_reported_ && now - *failure_reported_ < kFailureReportInterval) return;
    failure_reported_ = now;
    std::fprintf(stderr, "cannot write the log %s: %s; its lines are lost until it can\n",
                 name_.c_str(), base::safe_strerror(error).c_str());
    std::fflush(stderr);
  }

  void CloseLocked() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
  }

  std::mutex mutex_;
  std::string name_ = "debug.log";
  std::FILE* file_ = nullptr;
  uint64_t lost_lines_ = 0;
  std::optional<std::chrono::steady_clock::time_point> failure_reported_;
};

constinit base::LeakyLazyInstance<LogFile> g_log_file;

}  // namespace

bool internal::ReopenLogFile(const char* path, OldFileMode old_file_mode) {
  return g_log_file.Get().Reopen(path, old_file_mode);
}

void internal::WriteToLogFile(std::string_view text) { g_log_file.Get().Write(text); }

void CloseLogFile() { g_log_file.Get().Close(); }

}  // namespace logging
