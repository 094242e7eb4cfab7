#include <atomic>
#include <list>
#include <utility>

#include "base/command_line.h"
#include "base/lazy_instance.h"
#include "base/logging.h"
#include "base/logging_state.h"
#include "base/synchronization/lock.h"
#include "base/vlog.h"

namespace logging {
namespace {

// Every table that was ever current, since another thread may still be reading it.
struct VlogTables {
  base::Lock lock;
  std::list<VlogInfo> tables;
};

constinit base::LeakyLazyInstance<VlogTables> g_vlog_tables;
constinit std::atomic<bool> g_verbose_switches_applied = false;

// The switches are read once. Every rotation reopens the log through here, and reading "v" again
// would undo a minimum level that a parameter changed since.
void ApplyVerboseSwitches(const base::CommandLine& command_line) {
  if (!command_line.HasSwitch("v") && !command_line.HasSwitch("vmodule")) return;
  if (g_verbose_switches_applied.exchange(true)) return;
  VlogInfo table(command_line.GetSwitchValueASCII("v"), command_line.GetSwitchValueASCII("vmodule"),
                 &internal::g_min_log_level);

  auto& [lock, tables] = g_vlog_tables.Get();
  const base::AutoLock guard(lock);
  internal::g_vlog_info.store(&tables.emplace_back(std::move(table)), std::memory_order_release);
}

}  // namespace

bool BaseInitLoggingImpl_built_with_NDEBUG(const LoggingSettings& settings) {
  if (base::CommandLine::InitializedForCurrentProcess()) {
    ApplyVerboseSwitches(*base::CommandLine::ForCurrentProcess());
  }
  const bool to_file = (settings.destination & kLogToFile) != 0;
  if (to_file && !settings.log_file) return false;
  // The file comes first, or another thread's line would open one of the default name.
  const bool opened =
      !to_file || internal::ReopenLogFile(settings.log_file, settings.old_file_mode);
  internal::g_destination.store(settings.destination);
  return opened;
}

}  // namespace logging
