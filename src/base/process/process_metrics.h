#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

// Figures about processes and the system. Each call reads /proc anew.

namespace base {

// 0 on failure.
int GetNumberOfThreads(int process);

// A "kB" figure of the process's "status" file, such as "VmPeak"; 0 when there is none.
size_t ReadProcStatusAndGetFieldAsSizeT(pid_t pid, const std::string& field);

// User plus system time in clock ticks, or -1: of one "stat" line, and of all threads of a process.
int64_t ParseProcStatCPU(const std::string& input);
int64_t GetProcessCPU(pid_t pid);

struct SystemMemoryInfoKB {
  int64_t total = 0;
  int64_t free = 0;
  int64_t buffers = 0;
  int64_t cached = 0;
  // Counts since the system started, not kilobytes.
  int64_t pages_swapped_in = 0;
  int64_t pages_swapped_out = 0;
  int64_t major_faults = 0;
};

bool GetSystemMemoryInfo(SystemMemoryInfoKB* meminfo);

// The kilobytes in use, caches apart; 0 on failure.
size_t GetSystemCommitCharge();

// True for the name of a whole disk ("sda", "mmcblk0"), false for a partition.
bool IsValidDiskName(const std::string& candidate);

// The soft limit on open descriptors.
size_t GetMaxFds();
// Sets it, but not above the hard limit.
void SetFdLimit(unsigned int max_descriptors);

}  // namespace base
