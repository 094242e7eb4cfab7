#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "base/lazy_instance.h"
#include "base/logging.h"
#include "base/logging_state.h"

namespace logging {
namespace {

// The one log file of the process. Never destroyed; any thread.
class LogFile {
 public:
  bool Reopen(const char* path, OldFileMode old_file_mode) {
    const std::lock_guard lock(mutex_);
    CloseLocked();
    name_ = path;
    if (old_file_mode == OldFileMode::kDelete) unlink(path);
    return OpenLocked();
  }

  void Write(std::string_view text) {
    const std::lock_guard lock(mutex_);
    if (!OpenLocked()) return;
    std::fwrite(text.data(), 1, text.size(), file_);
    std::fflush(file_);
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

  void CloseLocked() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
  }

  std::mutex mutex_;
  std::string name_ = "debug.log";
  std::FILE* file_ = nullptr;
};

constinit base::LeakyLazyInstance<LogFile> g_log_file;

}  // namespace

bool internal::ReopenLogFile(const char* path, OldFileMode old_file_mode) {
  return g_log_file.Get().Reopen(path, old_file_mode);
}

void internal::WriteToLogFile(std::string_view text) { g_log_file.Get().Write(text); }

void CloseLogFile() { g_log_file.Get().Close(); }

}  // namespace logging
