#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "base/logging.h"

// What the sources of the logging core share. Nothing here has a destructor that runs: threads
// still log while the process exits, and static initialisers log before main.
namespace logging {

class VlogInfo;

namespace internal {

extern std::atomic<int> g_min_log_level;
extern std::atomic<uint32_t> g_destination;
extern std::atomic<const VlogInfo*> g_vlog_info;

// Closes the log file and opens the one at `path`. False when that fails.
bool ReopenLogFile(const char* path, OldFileMode old_file_mode);

// Opens the log file first when it is closed. Failures are silent; the next line tries again.
void WriteToLogFile(std::string_view text);

}  // namespace internal
}  // namespace logging
