/*
 * Gathers figures about processes, memory, disks and descriptor limits. Text from /proc is read
 * whole, then FindValue picks a line by its key, and FindKilobytes or FindCount checks and
 * converts what follows. Processor time is taken from stat lines instead, by counting blanks after
 * the command name. The descriptor functions ask the kernel through getrlimit and setrlimit and
 * touch no file.
 */
#include "base/process/process_metrics.h"

#include <sys/resource.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <vector>

#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/process/proc_readers.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/string_split.h"
#include "base/strings/string_util.h"

namespace base {
namespace {

// Answer of GetMaxFds when the limit cannot be read.
constexpr size_t kDefaultMaxFds = 8192;

// The value of the first line that begins with `key` and `delimiter`; empty without one.
StringPiece FindValue(StringPiece contents, StringPiece key, char delimiter) {
  for (const StringPiece line :
       SplitStringPiece(contents, "\n", kTrimWhitespace, kDropEmptyParts)) {
    const size_t key_end = line.find(delimiter);
    // The whole trimmed key has to match, so a search for "Cached" passes over a "SwapCached"
    // line.
    if (TrimWhitespaceASCII(line.substr(0, key_end), kTrimBoth) == key) {
      return TrimWhitespaceASCII(line.substr(key_end).substr(1), kTrimBoth);
    }
  }
  return {};
}

// From a line such as "VmPeak:   1234 kB".
std::optional<size_t> FindKilobytes(StringPiece contents, StringPiece key) {
  const std::vector<StringPiece> words =
      SplitStringPiece(FindValue(contents, key, ':'), " ", kTrimWhitespace, kKeepEmptyParts);
  size_t kilobytes = 0;
  // Exactly a number and "kB" are accepted. A missing key gives an empty value and fails here as
  // well, so the caller can tell "not found" from a real 0.
  if (words.size() != 2 || words[1] != "kB" || !StringToSizeT(words[0], &kilobytes)) return {};
  return kilobytes;
}

// From a line such as "pswpin 12"; 0 without one.
int64_t FindCount(StringPiece contents, StringPiece key) {
  int64_t count = 0;
  return StringToInt64(FindValue(contents, key, ' '), &count) ? count : 0;
}

bool ReadSystemFile(const char* path, std::string* contents) {
  const bool read = ReadFileToString(FilePath(path), contents);
  LOG_IF(WARNING, !read) << "Failed to open " << path;
  return read;
}

}  // namespace

int GetNumberOfThreads(int process) {
  return static_cast<int>(
      internal::ReadProcStatsAndGetFieldAsInt64(process, internal::kProcThreadCount));
}

size_t ReadProcStatusAndGetFieldAsSizeT(pid_t pid, const std::string& field) {
  std::string status;
  if (!ReadFileToString(internal::GetProcPidDir(pid).Append("status"), &status)) return 0;
  return FindKilobytes(status, field).value_or(0);
}

int64_t ParseProcStatCPU(const std::string& input) {
  // Counted from the last ')', which is itself part 0: in ") S 1 ..." the state is part 1 and the
  // parent part 2, which puts user time at 12 and system time at 13. Starting there keeps blanks
  // or parentheses in the command name from shifting the count.
  constexpr size_t kBlanksBeforeUserTime = 12;
  const std::vector<StringPiece> fields = SplitStringPiece(
      StringPiece(input).substr(input.rfind(')')), " ", kTrimWhitespace, kKeepEmptyParts);
  int64_t user = 0;
  int64_t system = 0;
  // Both times must be present, so at least 14 parts are needed before either index is used.
  if (fields.size() <= kBlanksBeforeUserTime + 1 ||
      !StringToInt64(fields[kBlanksBeforeUserTime], &user) ||
      !StringToInt64(fields[kBlanksBeforeUserTime + 1], &system)) {
    return -1;
  }
  return user + system;
}

int64_t GetProcessCPU(pid_t pid) {
  const FilePath task_dir = internal::GetProcPidDir(pid).Append("task");
  std::vector<std::string> names;
  if (!internal::ReadDirectoryNames(task_dir, &names)) {
    PLOG(ERROR) << "opendir(" << task_dir << ")";
    return -1;
  }
  int64_t total = 0;
  for (const std::string& name : names) {
    std::string line;
    // The listing is only a snapshot. Names that are not thread ids are skipped, and so is a
    // thread that ended before its file could be read.
    if (internal::ProcDirSlotToPid(name.c_str()) != 0 &&
        ReadFileToString(task_dir.Append(name).Append(internal::kStatFile), &line)) {
      // An unparsable line gives -1, which must count as 0 and not take a tick off the total.
      total += std::max<int64_t>(ParseProcStatCPU(line), 0);
    }
  }
  return total;
}

bool GetSystemMemoryInfo(SystemMemoryInfoKB* meminfo) {
  constexpr char kMeminfo[] = "/proc/meminfo";
  std::string memory;
  if (!ReadSystemFile(kMeminfo, &memory)) return false;
  const auto kilobytes = [&](StringPiece key) {
    return static_cast<int64_t>(FindKilobytes(memory, key).value_or(0));
  };
  // A total of 0 marks the text as unusable. Other keys that are missing simply count as 0.
  if (kilobytes("MemTotal") == 0) {
    LOG(WARNING) << "Failed to parse " << kMeminfo;
    return false;
  }
  std::string paging;
  // Both files are read before the result is assigned, so a failure leaves the caller's struct as
  // it was.
  if (!ReadSystemFile("/proc/vmstat", &paging)) return false;
  *meminfo = {.total = kilobytes("MemTotal"),
              .free = kilobytes("MemFree"),
              .buffers = kilobytes("Buffers"),
              .cached = kilobytes("Cached"),
              .pages_swapped_in = FindCount(paging, "pswpin"),
              .pages_swapped_out = FindCount(paging, "pswpout"),
              .major_faults = FindCount(paging, "pgmajfault")};
  return true;
}

size_t GetSystemCommitCharge() {
  SystemMemoryInfoKB memory;
  if (!GetSystemMemoryInfo(&memory)) return 0;
  // The clamp comes before the cast, because a negative difference would become a huge size_t.
  // With 1000 total, 300 free, 100 in buffers and 200 cached the result is 400.
  return static_cast<size_t>(
      std::max<int64_t>(memory.total - memory.free - memory.buffers - memory.cached, 0));
}

bool IsValidDiskName(const std::string& candidate) {
  const auto is = [name = StringPiece(candidate)](StringPiece prefix, StringPiece alphabet) {
    // Something must follow the prefix, and all of it must be in the alphabet: "sda" passes, while
    // "sd", "sda1" and "mmcblk0p1" do not.
    return name.size() > prefix.size() && name.starts_with(prefix) &&
           ContainsOnlyChars(name.substr(prefix.size()), alphabet);
  };
  constexpr StringPiece kLetters = "abcdefghijklmnopqrstuvwxyz";
  return is("hd", kLetters) || is("sd", kLetters) || is("vd", kLetters) ||
         is("mmcblk", "0123456789");
}

size_t GetMaxFds() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    logging::RawLog(logging::kError, "getrlimit(RLIMIT_NOFILE) failed");
    return kDefaultMaxFds;
  }
  // An unlimited soft limit is a huge number; the cap keeps the result within an int.
  return std::min<rlim_t>(limit.rlim_cur, INT_MAX);
}

void SetFdLimit(unsigned int max_descriptors) {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    PLOG(INFO) << "Failed to get file descriptor limit";
    return;
  }
  // The hard limit stays as getrlimit gave it, so only the soft one changes. Asking for 10000
  // under a hard limit of 4096 sets 4096.
  limit.rlim_cur = max_descriptors;
  if (limit.rlim_max != 0) limit.rlim_cur = std::min(limit.rlim_cur, limit.rlim_max);
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) PLOG(INFO) << "Failed to set file descriptor limit";
}

}  // namespace base
