/*
 * Turns files under /proc into fields, numbers and times. A process's stat line is read whole,
 * split by ParseProcStats into a list of strings and looked up by index through Field, whose text
 * the typed getters convert. The getters that take a pid run this path from a fresh read, while
 * those that take a list let one read serve several fields. Boot time takes another route: the
 * system-wide file is keyed by the first word of each line.
 */
#include "base/process/proc_readers.h"

#include <unistd.h>

#include <algorithm>
#include <climits>

#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/string_split.h"
#include "base/strings/string_util.h"

namespace base::internal {
namespace {

// The index must lie inside the list: a list too short for it fails the CHECK and does not give
// the getters' 0.
StringPiece Field(const std::vector<std::string>& proc_stats, ProcStatsFields field_num) {
  CHECK_LT(static_cast<size_t>(field_num), proc_stats.size());
  return proc_stats.at(field_num);
}

bool ReadAndParseProcStats(pid_t pid, std::vector<std::string>* proc_stats) {
  std::string line;
  return ReadProcStats(pid, &line) && ParseProcStats(line, proc_stats);
}

}  // namespace

FilePath GetProcPidDir(pid_t pid) { return FilePath(kProcDir).Append(IntToString(pid)); }

pid_t ProcDirSlotToPid(const char* d_name) {
  const StringPiece name(d_name);
  pid_t pid = 0;
  // The digit test turns away ".", ".." and signed text such as "-1". An empty name passes that
  // test but fails the conversion.
  const bool is_number =
      name.size() < NAME_MAX && std::ranges::all_of(name, IsAsciiDigit) && StringToInt(name, &pid);
  return is_number ? pid : 0;
}

bool ReadProcFile(const FilePath& file, std::string* buffer) {
  // An empty file gives false without a warning; only a failed read is logged.
  if (ReadFileToString(file, buffer)) return !buffer->empty();
  LOG(WARNING) << "Failed to read " << file.MaybeAsASCII();
  return false;
}

bool ReadProcStats(pid_t pid, std::string* buffer) {
  return ReadProcFile(GetProcPidDir(pid).Append(kStatFile), buffer);
}

bool ParseProcStats(const std::string& stat_data, std::vector<std::string>* proc_stats) {
  if (stat_data.empty()) return false;
  constexpr StringPiece kOpening = " (";
  constexpr StringPiece kClosing = ") ";
  // The name runs from the first opening to the last closing mark, so "7 (a) b) S 1" gives "7 ",
  // "a) b", "S" and "1".
  const size_t opening = stat_data.find(kOpening);
  const size_t closing = stat_data.rfind(kClosing);
  // A missing opening is npos, which is greater than any position found, so the second test covers
  // it.
  if (closing == std::string::npos || opening > closing) {
    LOG(WARNING) << "Failed to find matched parens in '" << stat_data << "'";
    return false;
  }
  const size_t name = opening + kOpening.size();
  *proc_stats = {stat_data.substr(0, opening + 1), stat_data.substr(name, closing - name)};
  const StringPiece rest = StringPiece(stat_data).substr(closing + kClosing.size());
  // Empty parts are kept so that each field stays at its fixed index.
  for (const StringPiece field : SplitStringPiece(rest, " ", kTrimWhitespace, kKeepEmptyParts)) {
    proc_stats->emplace_back(field);
  }
  return true;
}

int64_t GetProcStatsFieldAsInt64(const std::vector<std::string>& proc_stats,
                                 ProcStatsFields field_num) {
  int64_t value = 0;
  return StringToInt64(Field(proc_stats, field_num), &value) ? value : 0;
}

size_t GetProcStatsFieldAsSizeT(const std::vector<std::string>& proc_stats,
                                ProcStatsFields field_num) {
  size_t value = 0;
  return StringToSizeT(Field(proc_stats, field_num), &value) ? value : 0;
}

int64_t ReadProcStatsAndGetFieldAsInt64(pid_t pid, ProcStatsFields field_num) {
  std::vector<std::string> fields;
  return ReadAndParseProcStats(pid, &fields) ? GetProcStatsFieldAsInt64(fields, field_num) : 0;
}

size_t ReadProcStatsAndGetFieldAsSizeT(pid_t pid, ProcStatsFields field_num) {
  std::vector<std::string> fields;
  return ReadAndParseProcStats(pid, &fields) ? GetProcStatsFieldAsSizeT(fields, field_num) : 0;
}

void ParseProcStat(const std::string& contents, std::map<std::string, std::string>* output) {
  StringPairs lines;
  SplitStringIntoKeyValuePairs(contents, ' ', '\n', &lines);
  // insert leaves existing keys alone, so the first of several lines with the same first word
  // wins.
  output->insert(lines.begin(), lines.end());
}

Time GetBootTime() {
  std::string contents;
  if (!ReadProcFile(FilePath(kProcDir).Append(kStatFile), &contents)) return {};
  std::map<std::string, std::string> lines;
  ParseProcStat(contents, &lines);
  int seconds = 0;
  // Without a "btime" line the lookup adds an empty string, which does not convert, and the result
  // is a null time.
  return StringToInt(lines["btime"], &seconds) ? Time::FromTimeT(seconds) : Time();
}

TimeDelta ClockTicksToTimeDelta(int clock_ticks) {
  static const int64_t kHertz = sysconf(_SC_CLK_TCK);
  // Multiplying in 64 bits before dividing keeps fractions of a second: 250 ticks at 100 per
  // second give 2,500,000 microseconds.
  return TimeDelta::FromMicroseconds(clock_ticks * int64_t{1'000'000} / kHertz);
}

}  // namespace base::internal
