/*
 * Checks the log from a single category switch up to whole files: what a line looks like, when a
 * log is moved aside, how a saved configuration is applied and how lines are kept in memory. The
 * LogFile tests drive rotation in two ways, through backup_log_file() called at ticks and through
 * a message handler that acts as lines are logged. The MemoryLog tests collect lines in memory and
 * read them back from a dump file. Settings, switches and handlers are shared by the whole
 * process, so the order of the set-up calls matters.
 */
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <numeric>
#include <set>
#include <thread>

#include "base/files/file_path.h"
#include "base/logging.h"
#include "common/util/log_categories.h"
#include "common/util/log_config_watch.h"
#include "common/util/log_file.h"
#include "common/util/memory_log.h"
#include "support/allocations/allocation_counter.h"
#include "support/log_capture.h"
#include "support/paths.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::MatchesRegex;
using testing::Not;
using testing::SizeIs;

constexpr auto Change = ParameterItem::handlerParameterChange;

std::vector<std::string> FilesIn(const std::string& directory) {
  std::vector<std::string> files;
  std::error_code missing;
  // With the error code a missing directory gives an empty list instead of an exception. The order
  // of the entries is not defined.
  for (const auto& entry : fs::directory_iterator(directory, missing))
    files.push_back(entry.path());
  return files;
}

TEST(LogCategory, OnlyItsOwnSwitchDecidesWhetherItWrites) {
  // Shuts out ordinary lines below the fatal level, so the lines seen below must have come through
  // the category's own switch.
  logging::SetMinLogLevel(logging::kFatal);
  test::LogCapture log;
  int evaluations = 0;
  LOG_CATEGORY(g_LogSocketTRX, "%d", ++evaluations);
  g_LogSocketTRX("dir/b.cc", 41, "off");
  EXPECT_EQ(evaluations, 0);

  Change("socket", "TRX", "1");
  g_LogSocketTRX("dir/b.cc", 42, "sent %d", 7);
  // The whole line is cut to 2047 characters, prefix included. The file name loses its directory
  // for either kind of slash.
  g_LogSocketTRX("dir\\c.cc", 43, "%s", std::string(3000, 'x').c_str());
  EXPECT_THAT(log.messages(),
              ElementsAre("[b.cc(42)][socket:TRX]  sent 7",
                          AllOf(testing::StartsWith("[c.cc(43)][socket:TRX]  xxx"), SizeIs(2047))));
}

TEST(LogCategory, AStreamBecomesOneLine) {
  test::LogCapture log;
  g_OrvelNATHoleInfor << "port " << 5000;
  g_OrvelNATHoleDebug << "off";
  EXPECT_THAT(log.messages(), ElementsAre("port 5000"));
}

class LogFile : public testing::Test {
 protected:
  static constexpr int kLimit = 52'428'800;

  // A limit of 0 stands for the start of a program, which moves aside the log of the last run; a
  // positive limit stands for a later tick, which moves a log that has grown past it.
  void Check(int limit) { backup_log_file(settings_, "fgw.log.txt", backups_.c_str(), limit); }

  const test::ScratchDir dir_;
  const std::string path_ = dir_.File("fgw.log.txt");
  const std::string backups_ = dir_.File("log_backup/");
  // Keeps a bare pointer to the text of path_, so path_ has to be declared before it and must not
  // change.
  logging::LoggingSettings settings_ = {.destination = logging::kLogToFile,
                                        .log_file = path_.c_str(),
                                        .old_file_mode = logging::OldFileMode::kDelete};
};

TEST_F(LogFile, StaysIntactAtTheLimitAndMovesOneByteLater) {
  Check(0);
  // A log of exactly the limit stays; the comparison is strict, as the extra byte below shows.
  fs::resize_file(path_, kLimit);
  Check(kLimit);
  EXPECT_GE(fs::file_size(path_), kLimit);
  EXPECT_THAT(FilesIn(backups_), IsEmpty());

  fs::resize_file(path_, kLimit + 1);
  Check(kLimit);
  ASSERT_THAT(
      FilesIn(backups_),
      ElementsAre(MatchesRegex(R"(.*/log_backup/fgw\.log\.txt\.[0-9]{4}(-[0-9]{2}){5}-[0-9]{3})")));
  EXPECT_EQ(fs::file_size(FilesIn(backups_)[0]), kLimit + 1);
  EXPECT_THAT(test::ReadFile(path_),
              MatchesRegex(R"([-0-9 :]+\[[0-9]+:INFO:.*\] tesk_version:1.2.7.1001.437b8dd.)"));
}

TEST_F(LogFile, StartUpMovesTheOldLogAndTicksFollowAMovedOne) {
  test::WriteFile(path_, "last run\n");
  Check(0);
  ASSERT_THAT(FilesIn(backups_), SizeIs(1));
  EXPECT_EQ(test::ReadFile(FilesIn(backups_)[0]), "last run\n");

  // An open file follows a rename, so without a look at the path the process would go on writing
  // to the moved file.
  fs::rename(path_, dir_.File("taken by an operator"));
  Check(kLimit);
  LOG(INFO) << "afterwards";
  EXPECT_THAT(test::ReadFile(path_), HasSubstr("afterwards"));
}

TEST_F(LogFile, StartUpAppendsToAnOldLogThatCannotBeMoved) {
  test::WriteFile(path_, "last run\n");
  // A plain file where the directory should be makes the move fail. The old lines must then
  // survive, although the settings ask for the old log to be deleted.
  test::WriteFile(dir_.File("log_backup"), "a file in the way");
  testing::internal::CaptureStderr();
  Check(0);
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("rename log file failed, new file name:" + backups_));
  EXPECT_THAT(test::ReadFile(path_), MatchesRegex("last run\n.*tesk_version:.*"));
}

TEST_F(LogFile, ARenameThatKeepsFailingIsReportedOnceAMinute) {
  // A move that succeeds ends whatever run of failures came before, in this process too.
  test::WriteFile(path_, "last run\n");
  Check(0);
  fs::remove_all(backups_);
  test::WriteFile(dir_.File("log_backup"), "a file in the way");
  fs::resize_file(path_, kLimit + 1);
  const auto failures = [&](int ticks) {
    testing::internal::CaptureStderr();
    for (int tick = 0; tick < ticks; ++tick) Check(kLimit);
    const std::string text = testing::internal::GetCapturedStderr();
    return std::count(text.begin(), text.end(), '\n');
  };
  EXPECT_EQ(failures(1000), 1);
  EXPECT_EQ(failures(1000), 0);

  fs::remove(dir_.File("log_backup"));
  EXPECT_EQ(failures(1), 0) << "the log moves";
  fs::remove_all(backups_);
  test::WriteFile(dir_.File("log_backup"), "in the way again");
  fs::resize_file(path_, kLimit + 1);
  EXPECT_EQ(failures(1000), 1) << "a new run of failures is reported at once";
}

TEST(RenameFailureReport, SpeaksAtTheFirstFailureThenOnceAMinuteUntilASuccess) {
  using base::TimeDelta;
  RenameFailureReport report;
  const base::TimeTicks start = base::TimeTicks::Now();
  // The minute runs from the last report, so second 60 speaks and 61 does not. The success at 62
  // ends the run, which lets 63 speak only three seconds after the last report.
  const struct {
    TimeDelta at;
    bool failed;
    bool reported;
  } kTicks[] = {
      {TimeDelta::FromSeconds(0), true, true},   {TimeDelta::FromSeconds(1), true, false},
      {TimeDelta::FromSeconds(59), true, false}, {TimeDelta::FromSeconds(60), true, true},
      {TimeDelta::FromSeconds(61), true, false}, {TimeDelta::FromSeconds(62), false, false},
      {TimeDelta::FromSeconds(63), true, true},  {TimeDelta::FromSeconds(64), true, false}};
  for (const auto& tick : kTicks) {
    if (!tick.failed) {
      report.Succeeded();
      continue;
    }
    EXPECT_EQ(report.Failed(start + tick.at), tick.reported) << tick.at.InSeconds();
  }
}

TEST_F(LogFile, LosesNoLineOfOtherThreadsAcrossRotations) {
  constexpr int kRotations = 30;
  Check(0);
  std::atomic<size_t> written = 0;
  std::vector<std::jthread> writers;
  for (int i = 0; i < 3; ++i) {
    writers.emplace_back([&written](std::stop_token stop) {
      while (!stop.stop_requested()) {
        // The atomic increment gives each line a number of its own, by which it is found again in
        // whichever file it landed.
        LOG(INFO) << "#" << written++;
        std::this_thread::yield();
      }
    });
  }
  // The wait's pauses also keep the backups' time stamps apart.
  EXPECT_TRUE(test::WaitUntil([&] {
    Check(1000);
    return FilesIn(backups_).size() >= kRotations;
  }));
  // Asks the threads to stop and joins them. Only after that are the files complete and the count
  // final.
  writers.clear();

  std::string all = test::ReadFile(path_);
  for (const std::string& backup : FilesIn(backups_)) all += test::ReadFile(backup);
  std::set<size_t> numbers;
  for (size_t mark = all.find('#'); mark != all.npos; mark = all.find('#', mark + 1)) {
    numbers.insert(std::stoul(all.substr(mark + 1, 20)));
  }
  EXPECT_EQ(numbers.size(), written);
}

TEST_F(LogFile, ADeviceKeepsOneBackupAndCountsWhatTheLogAlreadyHeld) {
  // These 900 bytes count towards the limit. The first line adds 5 characters after its prefix and
  // still fits into 1100; the second adds 210, and 900 + 5 + 210 is 1115 even without the
  // prefixes. So the log moves before the second line is written.
  test::WriteFile(path_, std::string(900, 'o'));
  test::WriteFile(path_ + ".bak", "older backup");
  settings_.old_file_mode = logging::OldFileMode::kAppend;
  logging::InitLogging(settings_);
  logging::SetLogSettings(&settings_);
  param_ue_max_log_size.set(1100);
  logging::SetLogMessageHandler(ue_log_rotation_call_back);

  LOG(INFO) << "fits";
  LOG(INFO) << "overflows" << std::string(200, '.');
  LOG(INFO) << "follows";
  EXPECT_THAT(test::ReadFile(path_ + ".bak"), MatchesRegex("o{900}.*fits\n"));
  EXPECT_THAT(test::ReadFile(path_), MatchesRegex(".*overflows.*follows\n"));
}

// Every program that writes a log moves it aside this way, whatever its other threads write.
TEST_F(LogFile, ADeviceLosesNoLineOfOtherThreadsWhileItsLogIsMovedAside) {
  // There is one backup, so a second rotation would throw away numbered lines and spoil the count.
  // The limit is high enough that the writers stop well before that.
  constexpr long kDeviceLimit = 2'000'000;
  settings_.old_file_mode = logging::OldFileMode::kAppend;
  logging::InitLogging(settings_);
  logging::SetLogSettings(&settings_);
  param_ue_max_log_size.set(kDeviceLimit);
  logging::SetLogMessageHandler(ue_log_rotation_call_back);
  std::atomic<size_t> written = 0;
  std::vector<std::jthread> writers;
  for (int i = 0; i < 3; ++i) {
    writers.emplace_back([&written](std::stop_token stop) {
      while (!stop.stop_requested()) LOG(INFO) << "#" << written++;
    });
  }
  // Far less than a second rotation would need.
  EXPECT_TRUE(test::WaitUntil([&] {
    std::error_code ignored;
    return fs::exists(path_ + ".bak") && fs::file_size(path_, ignored) > 1000;
  }));
  writers.clear();

  const std::string all = test::ReadFile(path_ + ".bak") + test::ReadFile(path_);
  std::set<size_t> numbers;
  for (size_t mark = all.find('#'); mark != all.npos; mark = all.find('#', mark + 1)) {
    numbers.insert(std::stoul(all.substr(mark + 1, 20)));
  }
  EXPECT_EQ(numbers.size(), written);
}

// Lines that other threads log while the log is moved aside count towards the log that they land
// in, so neither the backup nor the new log grows past the limit by more than the lines that were
// on their way when it was reached, however long the move takes.
TEST_F(LogFile, ADeviceLogAndItsBackupStayNearTheLimitWhileOtherThreadsLog) {
  constexpr long kDeviceLimit = 3000;
  constexpr int kWriters = 3;
  constexpr size_t kLongestLine = 500;  // With its prefix.
  // The limit and one line on its way from each of the three writers: 3000 + 3 * 500 = 4500.
  constexpr size_t kBound = kDeviceLimit + kWriters * kLongestLine;
  settings_.old_file_mode = logging::OldFileMode::kAppend;
  logging::InitLogging(settings_);
  logging::SetLogSettings(&settings_);
  param_ue_max_log_size.set(kDeviceLimit);
  logging::SetLogMessageHandler(ue_log_rotation_call_back);
  std::vector<std::jthread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([i](std::stop_token stop) {
      for (int n = 0; !stop.stop_requested(); ++n) {
        // Between 50 and 349 characters, in a sequence that differs between the writers, which
        // leaves at least 151 of the 500 for the prefix and the newline.
        LOG(INFO) << std::string(50 + (n * 37 + i * 11) % 300, 'x');
      }
    });
  }
  const std::string backup = path_ + ".bak";
  int backups_seen = 0;
  ino_t last_backup = 0;
  size_t largest_backup = 0;
  size_t largest_log = 0;
  EXPECT_TRUE(test::WaitUntil([&] {
    struct stat status {};
    // A new inode means a new backup. The file is read at once, and a backup that came and went
    // between two looks is simply not counted.
    if (stat(backup.c_str(), &status) == 0 && status.st_ino != last_backup) {
      last_backup = status.st_ino;
      ++backups_seen;
      largest_backup = std::max(largest_backup, test::ReadFile(backup).size());
    }
    if (stat(path_.c_str(), &status) == 0) {
      largest_log = std::max(largest_log, static_cast<size_t>(status.st_size));
    }
    return backups_seen >= 300;
  }));
  writers.clear();
  EXPECT_LE(largest_backup, kBound);
  EXPECT_LE(largest_log, kBound);
}

// A log removed or moved away while a device runs would take its lines into a file that nobody
// can read until the next rotation, and hold the disk space they take.
TEST_F(LogFile, ADeviceLogThatWasRemovedIsMadeAgainForTheLinesThatFollow) {
  settings_.old_file_mode = logging::OldFileMode::kAppend;
  logging::InitLogging(settings_);
  logging::SetLogSettings(&settings_);
  logging::SetLogMessageHandler(ue_log_rotation_call_back);
  LOG(INFO) << "before";
  // An open file outlives both its removal and a rename, so in either case the handler has to
  // notice that the path leads nowhere.
  for (const bool moved : {false, true}) {
    if (moved) {
      fs::rename(path_, path_ + ".old");
    } else {
      fs::remove(path_);
    }
    int line = 0;
    EXPECT_TRUE(test::WaitUntil([&] {
      LOG(INFO) << "after " << ++line;
      std::error_code ignored;
      return fs::exists(path_, ignored) && test::ReadFile(path_).find("after") != std::string::npos;
    })) << moved;
  }
}

// A log that cannot be moved aside grows in place, which standard error says, and loses nothing;
// once the way is clear it moves aside whole.
TEST_F(LogFile, ADeviceLogThatCannotBeMovedAsideKeepsItsLinesUntilItCan) {
  constexpr long kDeviceLimit = 3000;
  const std::string backup = path_ + ".bak";
  // A directory with something in it cannot be replaced by a rename.
  fs::create_directories(backup + "/in the way");
  settings_.old_file_mode = logging::OldFileMode::kAppend;
  logging::InitLogging(settings_);
  logging::SetLogSettings(&settings_);
  param_ue_max_log_size.set(kDeviceLimit);
  logging::SetLogMessageHandler(ue_log_rotation_call_back);
  const auto log = [](int from, int to) {
    for (int n = from; n < to; ++n) LOG(INFO) << "#" << n << ' ' << std::string(200, 'x');
  };
  testing::internal::CaptureStderr();
  log(0, 100);
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("rename log file failed, new file name:" + backup));
  EXPECT_GT(fs::file_size(path_), 5 * kDeviceLimit);

  fs::remove_all(backup);
  // The numbers go on from 100, one line at a time, until a line triggers the move; 200 ends a
  // wait in vain.
  int next = 100;
  while (!fs::exists(backup) && next < 200) log(next, next + 1), ++next;
  ASSERT_TRUE(fs::is_regular_file(backup));
  const std::string all = test::ReadFile(backup) + test::ReadFile(path_);
  std::vector<int> numbers;
  for (size_t mark = all.find('#'); mark != all.npos; mark = all.find('#', mark + 1)) {
    numbers.push_back(std::stoi(all.substr(mark + 1, 20)));
  }
  // Comparing with 0 up to next - 1 in order, backup first, finds lost, repeated and misplaced
  // lines alike.
  std::vector<int> expected(next);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(numbers, expected);
}

TEST(LogConfigWatch, AppliesTheFileAtStartAndOnceAfterABurstOfSaves) {
  constexpr char kApplied[] = "LogItem::HandleLogConfigureChanged detected";
  constexpr char kNoticedWhilePending[] = "log_watch_on_handler_=1";
  constexpr char kNoticedWhileIdle[] = "log_watch_on_handler_=0";
  const test::ScratchDir dir;
  fs::create_directory(dir.File("config"));
  // The configuration is saved under a path relative to the working directory, so this comes
  // before the first save.
  fs::current_path(dir.path());
  const auto save = [](int value) {
    // The value 9 stands in a section of its own, and the test expects it not to override the
    // value above it.
    test::WriteFile("config/logConfig.cfg", "param.socket:DebugLog=" + std::to_string(value) +
                                                "\n[T=1]\nparam.socket:DebugLog=9\n");
  };
  test::LogCapture log;
  save(1);
  StartLogConfigureFileWatch();
  EXPECT_EQ(g_LogSocketDebug.get(), 1);
  EXPECT_EQ(log.Count("LogItem::StartWatchLogConfigureFile ok"), 1);

  const auto first_save = std::chrono::steady_clock::now();
  save(2);
  // Waits until the first save has been noticed, so that the next one falls into the pending delay
  // and both are applied together.
  ASSERT_TRUE(test::WaitUntil([&] { return log.Count(kNoticedWhileIdle) > 0; }));
  save(3);
  ASSERT_TRUE(test::WaitUntil([] { return g_LogSocketDebug.get() == 3; }));
  const auto elapsed = std::chrono::steady_clock::now() - first_save;
  EXPECT_GE(elapsed, 500ms);
  // Only a machine that stalls for the whole delay splits the burst.
  if (elapsed < 1000ms) {
    EXPECT_GT(log.Count(kNoticedWhilePending), 0);
    EXPECT_EQ(log.Count(kNoticedWhileIdle), 1);
    EXPECT_EQ(log.Count(kApplied), 2);
  }

  save(4);
  EXPECT_TRUE(test::WaitUntil([] { return g_LogSocketDebug.get() == 4; }));
}

class MemoryLog : public testing::Test {
 protected:
  void Init() { mem_log_init(base::FilePath(dir_.path())); }
  static void Switch(const char* value) { Change("system", "mem_log_on", value); }

  std::string Dump() {
    const std::vector<std::string> files = FilesIn(dir_.path());
    EXPECT_THAT(files, ElementsAre(MatchesRegex(".*/" + std::to_string(getpid()) +
                                                "(_[0-9]+){5}_mem_log.txt")));
    return files.empty() ? "" : test::ReadFile(files[0]);
  }

  const test::ScratchDir dir_;
};

TEST_F(MemoryLog, KeepsTheLatestLinesOldestFirst) {
  Init();
  Switch("1");
  std::string expected;
  for (int i = 1; i <= 5000; ++i) {
    const std::string line = i == 5000 ? std::string(300, 'x') : std::to_string(i) + "\n";
    mem_printf(line.c_str());
    if (i >= 905) expected += line.substr(0, 254);
  }
  mem_log_dump(true);
  EXPECT_EQ(Dump(), expected + "\n\n thread 0 dump finished , thread name is  NULL \n\n");
}

TEST_F(MemoryLog, AllocatesNothingAfterAThreadsFirstLine) {
  Init();
  Switch("1");
  const std::string line(100, 'x');
  // The first line of a thread may allocate, so it comes before the counter. The 5000 that follow
  // go past the 4096 lines kept, so the reuse of old places is covered too.
  LogMessageHandler(logging::kInfo, __FILE__, __LINE__, 0, line);
  const test::AllocationCounter allocations;
  for (int i = 0; i < 5000; ++i) LogMessageHandler(logging::kInfo, __FILE__, __LINE__, 0, line);
  EXPECT_EQ(allocations.count(), 0u);
}

TEST_F(MemoryLog, TakesTheLinesWhileOnAndThenRestoresTheEarlierHandler) {
  test::LogCapture log;
  // Without mem_log_init() the switch captures nothing, and the line stays with the earlier
  // handler.
  Switch("1");
  LOG(INFO) << "before init";
  Switch("0");

  Init();
  Switch("1");
  // A second switch-on must not take the memory handler itself for the earlier one, or switching
  // off would not restore the capture.
  Switch("2");
  LOG(INFO) << "captured";
  Switch("0");
  LOG(INFO) << "after";

  EXPECT_THAT(log.messages(), testing::IsSupersetOf({"before init", "after"}));
  EXPECT_EQ(log.Count("captured"), 0);
  EXPECT_THAT(Dump(), AllOf(HasSubstr("] captured\n"), Not(HasSubstr("before init"))));
}

TEST_F(MemoryLog, ServesSixtyFourThreadsAndMayBeDumpedWhileTheyWrite) {
  Init();
  Switch("1");
  std::jthread writer([](std::stop_token stop) {
    do {
      mem_printf("busy\n");
    } while (!stop.stop_requested());
  });
  // Each of these threads ends before the next begins, yet together with the writer they use up
  // the 64 places, numbered 0 to 63: a place is not given back when its thread ends, and threads
  // beyond the 64 get none.
  for (int i = 0; i < 70; ++i) std::jthread([] { LOG(INFO) << "passing"; }).join();
  Switch("0");
  EXPECT_THAT(Dump(), AllOf(HasSubstr("thread 63 dump"), Not(HasSubstr("thread 64 dump"))));
}

TEST_F(MemoryLog, FlushesIntoTheRegularLog) {
  Init();
  Switch("1");
  LOG(INFO) << "captured";
  // Started after the line was logged, so the text can only come from the flush.
  testing::internal::CaptureStderr();
  memory_log_flush_on_disk();
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("] captured\n"));
  EXPECT_EQ(mem_log_on.get(), 0);
  EXPECT_THAT(FilesIn(dir_.path()), IsEmpty());
}

TEST(MemoryLogDeathTest, AFatalLineStillEndsTheProcess) {
  mem_log_init(base::FilePath("."));
  Change("system", "mem_log_on", "1");
  // The memory handler takes lines away from the regular log, but a fatal one must still be
  // printed and end the child process that runs this statement.
  EXPECT_DEATH(LOG(FATAL) << "broken", "broken");
}

}  // namespace
