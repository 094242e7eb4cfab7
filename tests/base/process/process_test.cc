/*
 * Checks how command lines are split and rebuilt, how text from Linux's proc files is parsed, and
 * what the metrics report for the running process. Parsers get literal text, so their results are
 * exact. Live values are compared with bounds, with each other or with the value reported on
 * failure. Some tests change state that belongs to the whole process, such as its command line and
 * its descriptor limits.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <array>
#include <latch>
#include <thread>

#include "base/command_line.h"
#include "base/process/proc_readers.h"
#include "base/process/process_handle.h"
#include "base/process/process_metrics.h"
#include "base/rand_util.h"
#include "base/sys_info.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace base {
namespace {

using testing::ElementsAre;
using Words = CommandLine::StringVector;

// Above the highest process id that Linux can give out.
constexpr pid_t kNoSuchProcess = INT32_MAX;

TEST(CommandLine, SortsElementsIntoSwitchesAndArguments) {
  // Spaces around an element are trimmed, and a switch doesn't take the element after it as its
  // value. The last value of a repeated switch wins, and an empty one is written without '='. The
  // first "--" ends the switches and isn't an argument itself, while a later one is.
  const struct {
    Words argv;
    CommandLine::SwitchMap switches;
    Words args;
    std::string text;
  } kCases[] = {
      {{"p", "a", " --cfg=f ", "b"}, {{"cfg", "f"}}, {"a", "b"}, "p --cfg=f a b"},
      {{"p", "--cfg", "file"}, {{"cfg", ""}}, {"file"}, "p --cfg file"},
      {{"p", "-v=2", "--m=x=1,y=2"}, {{"v", "2"}, {"m", "x=1,y=2"}}, {}, "p -v=2 --m=x=1,y=2"},
      {{"p", "--a=1", "--a="}, {{"a", ""}}, {}, "p --a=1 --a"},
      {{"p", "-", "--", "--x=", "--"}, {}, {"-", "--x=", "--"}, "p - -- --x= --"},
      {{}, {}, {}, ""}};
  for (const auto& c : kCases) {
    const CommandLine line(c.argv);
    EXPECT_EQ(line.GetSwitches(), c.switches) << c.text;
    EXPECT_EQ(line.GetArgs(), c.args);
    EXPECT_EQ(line.GetCommandLineStringInternal(false), c.text);
  }
}

TEST(CommandLine, BuildsWithSwitchesBeforeArguments) {
  const CommandLine other(Words{"other", "--x=1", "--y=2", "b"});
  CommandLine line(Words{"p", "a"});
  line.AppendSwitch("foo");
  const char* const kNames[] = {"y", "absent"};
  // Copies the named switches that `other` has, so "absent" adds nothing.
  line.CopySwitchesFrom(other, kNames, 2);
  // With true the program name is taken over as well: "p" becomes "other". The switches go in
  // before "a" and the argument after it, and --y=2 is there twice because nothing is merged.
  line.AppendArguments(other, true);
  // The wrapper is split at its space into two elements ahead of the program.
  line.PrependWrapper("gdb --args");
  // A name that brings its own dash keeps it instead of getting "--".
  line.AppendSwitchPath("-o", FilePath("/out"));
  EXPECT_THAT(line.argv(), ElementsAre("gdb", "--args", "other", "--foo", "--y=2", "--x=1", "--y=2",
                                       "-o=/out", "a", "b"));
  EXPECT_THAT(line.GetArgs(), ElementsAre("a", "b"));
}

TEST(CommandLine, TheProcessKeepsItsFirstAndWarnsOfNonASCIIValues) {
  const char* const kArgv[] = {"p", "--name=é"};
  // Clears any command line set earlier in this process, since Init keeps the first one it is
  // given.
  CommandLine::Reset();
  ASSERT_TRUE(CommandLine::Init(2, kArgv));
  EXPECT_FALSE(CommandLine::Init(1, kArgv));
  // A copy stays usable after the Reset on the next line.
  const CommandLine copy = *CommandLine::ForCurrentProcess();
  CommandLine::Reset();
  EXPECT_FALSE(CommandLine::InitializedForCurrentProcess());

  const test::LogCapture log;
  EXPECT_FALSE(copy.HasSwitch("NAME"));
  EXPECT_EQ(copy.GetSwitchValueNative("name"), "é");
  // A value that isn't ASCII reads as empty here and logs the warning, while the native getter
  // above returns it unchanged and logs nothing.
  EXPECT_EQ(copy.GetSwitchValueASCII("name"), "");
  EXPECT_THAT(log.messages(), ElementsAre("Value of switch (name) must be ASCII."));
}

TEST(ProcReaders, ParseAStatLineWhoseCommandHoldsParentheses) {
  const std::string line = "1234 (my (odd) name) S 1 2 3 4 5 6 7 8 9 10 100 23\n";
  std::vector<std::string> fields;
  ASSERT_TRUE(internal::ParseProcStats(line, &fields));
  // The first field is everything before the opening parenthesis, including the space. The command
  // runs to the last closing one, so parentheses inside it survive.
  EXPECT_EQ(fields[0], "1234 ");
  EXPECT_EQ(fields[internal::kProcCommandName], "my (odd) name");
  EXPECT_EQ(internal::GetProcStatsFieldAsInt64(fields, internal::kProcParentId), 1);
  // The state is the letter S, which isn't a number and so reads as 0.
  EXPECT_EQ(internal::GetProcStatsFieldAsSizeT(fields, internal::kProcState), 0u);
  EXPECT_DEATH(internal::GetProcStatsFieldAsInt64(fields, internal::kProcThreadCount),
               "field_num\\) < proc_stats.size");
  // The sum of the last two numbers, 100 + 23. With the second one missing the result is -1.
  EXPECT_EQ(ParseProcStatCPU(line), 123);
  EXPECT_EQ(ParseProcStatCPU("1 (a) S 1 2 3 4 5 6 7 8 9 10 100"), -1);
  EXPECT_EQ(ParseProcStatCPU(""), -1);

  const test::LogCapture log;
  for (const char* bad : {"", "1 no parens", "1) x (y"}) {
    EXPECT_FALSE(internal::ParseProcStats(bad, &fields));
  }
  // Three inputs fail but two are reported.
  EXPECT_EQ(log.Count("Failed to find matched parens in '"), 2);
}

TEST(ProcReaders, RecogniseProcessAndDiskNames) {
  EXPECT_EQ(internal::ProcDirSlotToPid("4321"), 4321);
  // Digits alone make a process id, so a sign is refused, and so is a number too large for one.
  for (const char* name : {"self", "12a", "+1", "", "99999999999"}) {
    EXPECT_EQ(internal::ProcDirSlotToPid(name), 0) << name;
  }
  // After "sd" or "vd" come lower-case letters, after "mmcblk" digits, at least one in each case.
  // Names of partitions are refused.
  for (const char* name : {"sda", "vdaa", "mmcblk12"}) EXPECT_TRUE(IsValidDiskName(name)) << name;
  for (const char* name : {"sd", "sdA", "sda1", "xda", "mmcblk", "mmcblk0p1"}) {
    EXPECT_FALSE(IsValidDiskName(name)) << name;
  }
}

TEST(ProcessMetrics, DescribeThisProcessAndThisSystem) {
  const pid_t self = GetCurrentProcId();
  const int threads = GetNumberOfThreads(self);
  EXPECT_GE(threads, 1);
  std::latch counted(1);
  // The latch keeps this thread alive while it is counted. The jthread joins at the end of the
  // test, which would hang without the count_down below.
  const std::jthread extra([&] { counted.wait(); });
  EXPECT_GT(GetNumberOfThreads(self), threads);
  counted.count_down();

  // CPU time is counted in whole ticks, so a young process may still show 0.
  EXPECT_TRUE(test::WaitUntil([&] { return GetProcessCPU(self) > 0; }));
  EXPECT_GT(ReadProcStatusAndGetFieldAsSizeT(self, "VmRSS"), 0u);
  EXPECT_EQ(ReadProcStatusAndGetFieldAsSizeT(self, "Threads"), 0u);  // It has no unit.
  EXPECT_EQ(GetNumberOfThreads(kNoSuchProcess), 0);
  EXPECT_EQ(GetProcessCPU(kNoSuchProcess), -1);

  SystemMemoryInfoKB memory;
  ASSERT_TRUE(GetSystemMemoryInfo(&memory));
  EXPECT_GT(GetSystemCommitCharge(), 0u);
  EXPECT_LT(GetSystemCommitCharge(), static_cast<size_t>(memory.total));
  EXPECT_GT(internal::GetBootTime(), Time::UnixEpoch());
  // 250 ticks in 2500 ms make 10 ms a tick.
  EXPECT_EQ(internal::ClockTicksToTimeDelta(250), TimeDelta::FromMilliseconds(2500));
  EXPECT_EQ(SysInfo::OperatingSystemName(), "Linux");
  EXPECT_GT(SysInfo::AmountOfFreeDiskSpace(FilePath("/")), -1);
  EXPECT_EQ(SysInfo::AmountOfFreeDiskSpace(FilePath("/no/such/path")), -1);
}

TEST(ProcessMetrics, TheDescriptorLimitStopsAtTheHardLimit) {
  // The soft limit, then the hard one. Without privileges the hard limit can't be raised again, so
  // the process keeps it after this test.
  const rlimit limit = {100, 200};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  SetFdLimit(150);
  EXPECT_EQ(GetMaxFds(), 150u);
  // A request above the hard limit gets the hard limit of 200 instead of failing.
  SetFdLimit(100'000);
  EXPECT_EQ(GetMaxFds(), 200u);
}

TEST(RandBytes, FillsTheWholeBufferOrDies) {
  std::array<uint64_t, 1000> words{};
  RandBytes(words.data(), sizeof(words));
  RandBytes(nullptr, 0);
  // A random 64-bit word is zero once in 2^64, so a zero here means that part of the buffer wasn't
  // filled.
  EXPECT_THAT(words, testing::Each(testing::Ne(0u)));
  // The descriptor is closed in the child process of the death test, so this process can still
  // read random bytes.
  EXPECT_DEATH((close(GetUrandomFD()), RandUint64()), "Check failed: success");
}

}  // namespace
}  // namespace base
