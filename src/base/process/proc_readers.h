#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/time/time.h"

// Readers of /proc. A process may end at any moment, so a failed read is an ordinary result.

namespace base::internal {

inline constexpr char kProcDir[] = "/proc";
inline constexpr char kStatFile[] = "stat";

// Indices into the result of `ParseProcStats`.
enum ProcStatsFields {
  kProcCommandName = 1,
  kProcState = 2,
  kProcParentId = 3,
  kProcThreadCount = 19,
  kProcVirtualBytes = 22,
  kProcResidentPages = 23,
};

FilePath GetProcPidDir(pid_t pid);

// The id that an entry of /proc or of a task directory names, or 0.
pid_t ProcDirSlotToPid(const char* d_name);

// False for an empty file too.
bool ReadProcFile(const FilePath& file, std::string* buffer);
bool ReadProcStats(pid_t pid, std::string* buffer);

// Splits the "stat" line of a process, whose command name may hold blanks and parentheses. The
// first field keeps the blank after it.
bool ParseProcStats(const std::string& stat_data, std::vector<std::string>* proc_stats);

// These give 0 for what cannot be read or converted.
int64_t GetProcStatsFieldAsInt64(const std::vector<std::string>& proc_stats,
                                 ProcStatsFields field_num);
size_t GetProcStatsFieldAsSizeT(const std::vector<std::string>& proc_stats,
                                ProcStatsFields field_num);
int64_t ReadProcStatsAndGetFieldAsInt64(pid_t pid, ProcStatsFields field_num);
size_t ReadProcStatsAndGetFieldAsSizeT(pid_t pid, ProcStatsFields field_num);

// Splits the system's "stat" file by the first word of each line.
void ParseProcStat(const std::string& contents, std::map<std::string, std::string>* output);

// Null on failure.
Time GetBootTime();

TimeDelta ClockTicksToTimeDelta(int clock_ticks);

}  // namespace base::internal
