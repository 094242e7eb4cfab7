#include "base/sys_info.h"

#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>

#include "base/eintr.h"
#include "base/files/file_path.h"

namespace base {
namespace {

utsname SystemNames() {
  utsname names;
  return uname(&names) == 0 ? names : utsname();
}

int64_t DataSegmentLimit() {
  rlimit limit;
  if (getrlimit(RLIMIT_DATA, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<int64_t>(limit.rlim_cur);
}

}  // namespace

int SysInfo::NumberOfProcessors() {
  static const int count = std::max(static_cast<int>(sysconf(_SC_NPROCESSORS_CONF)), 1);
  return count;
}

int64_t SysInfo::AmountOfVirtualMemory() {
  static const int64_t limit = DataSegmentLimit();
  return limit;
}

int64_t SysInfo::AmountOfFreeDiskSpace(const FilePath& path) {
  struct statvfs status;
  if (RetryOnEintr([&] { return statvfs(path.value().c_str(), &status); }) != 0) return -1;
  return static_cast<int64_t>(status.f_bavail * status.f_frsize);
}

std::string SysInfo::OperatingSystemName() { return SystemNames().sysname; }

std::string SysInfo::OperatingSystemVersion() { return SystemNames().release; }

std::string SysInfo::OperatingSystemArchitecture() {
  const std::string machine = SystemNames().machine;
  if (machine == "i386" || machine == "i486" || machine == "i586" || machine == "i686")
    return "x86";
  return machine == "amd64" ? "x86_64" : machine;
}

size_t SysInfo::VMAllocationGranularity() { return static_cast<size_t>(getpagesize()); }

}  // namespace base
