#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace base {

class FilePath;

// Facts about the machine, for any thread.
class SysInfo {
 public:
  // Those that are configured, whether online or not.
  static int NumberOfProcessors();
  // The limit on the data segment when first asked, in bytes; 0 without one.
  static int64_t AmountOfVirtualMemory();
  // The bytes that an unprivileged user may fill; -1 on failure.
  static int64_t AmountOfFreeDiskSpace(const FilePath& path);

  // Empty on failure.
  static std::string OperatingSystemName();
  static std::string OperatingSystemVersion();
  static std::string OperatingSystemArchitecture();

  static size_t VMAllocationGranularity();
};

}  // namespace base
