/*
 * Checks the logging macros from both ends: what a statement evaluates and does, and what text
 * arrives at a file, at standard error or at a handler. Lines are read back through a LogCapture,
 * a scratch file or captured standard error. The minimum level, prefix items, handlers and open
 * log file are state shared by the whole process, so the order of the calls within a test matters.
 * Failed checks that abort run in a child process. The last tests cover the verbosity switches,
 * their patterns and the error texts.
 */
#include "base/logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <iomanip>
#include <thread>

#include "base/command_line.h"
#include "base/logging_state.h"
#include "base/safe_strerror.h"
#include "base/vlog.h"
#include "support/log_capture.h"
#include "support/paths.h"

namespace logging {
namespace {

using testing::AllOf;
using testing::ElementsAre;
using testing::EndsWith;
using testing::HasSubstr;
using testing::KilledBySignal;
using testing::MatchesRegex;
using testing::Not;
using testing::StartsWith;

// Appends by default, so opening the same path again keeps its lines, which the reopening tests
// rely on. The result is false when the file cannot be opened.
bool LogToFile(const std::string& path, OldFileMode mode = OldFileMode::kAppend) {
  return InitLogging({.destination = kLogToFile, .log_file = path.c_str(), .old_file_mode = mode});
}

TEST(Logging, PrefixHoldsTheChosenItems) {
  const test::LogCapture log;
  // The two middle flags turn on the time and the thread id, the outer two the process id and a
  // running number.
  SetLogItems(false, true, true, false);
  // The width without a fill character shows that the stream pads with zeros: 7 becomes "007".
  LogMessage("src/dir/name.cc", 363, kInfo).stream() << std::setw(3) << 7;
  EXPECT_THAT(log.lines()[0].prefix,
              MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}:[0-9]{6} \\[" +
                           std::to_string(gettid()) + ":INFO:name\\.cc\\(363\\)\\] "));
  EXPECT_EQ(log.lines()[0].message, "007");

  SetLogItems(true, false, false, true);
  LogMessage("a.cc", 1, kError).stream();
  EXPECT_THAT(log.lines()[1].prefix,
              MatchesRegex("\\[" + std::to_string(getpid()) + ":[0-9]+:ERROR:a\\.cc\\(1\\)\\] "));

  SetLogItems(false, false, false, false);
  // A backslash ends a directory as a slash does, a severity above the known ones is UNKNOWN, a
  // negative one is VERBOSE with its sign dropped, and a null file gives an empty name.
  const struct {
    const char* file;
    int severity;
    const char* prefix;
  } kCases[] = {{"a\\b.cc", 5, "[UNKNOWN:b.cc(0)] "},
                {"b.cc", -3, "[VERBOSE3:b.cc(0)] "},
                {nullptr, kWarning, "[WARNING:(0)] "}};
  for (const auto& c : kCases) {
    // The temporary writes its line when it is destroyed at the end of the statement, even with
    // nothing streamed, so the newest line belongs to this case.
    LogMessage(c.file, 0, c.severity).stream();
    EXPECT_EQ(log.lines().back().prefix, c.prefix);
  }
}

TEST(Logging, StatementsThatAreOffEvaluateNothing) {
  const test::LogCapture log;
  int evaluated = 0;
  // A minimum above kFatal is lowered to it, so fatal lines cannot be switched off.
  SetMinLogLevel(7);
  EXPECT_EQ(GetMinLogLevel(), kFatal);
  LOG(ERROR) << ++evaluated;
  PLOG(ERROR) << ++evaluated;
  LOG_IF(INFO, ++evaluated) << ++evaluated;
  VLOG(0) << ++evaluated;
  CHECK(true) << ++evaluated;
  // The usual conversions would turn -1 into 4294967295 and fail the check, so the comparison has
  // to go by value.
  CHECK_LT(-1, 1u) << ++evaluated;
  EXPECT_EQ(evaluated, 0);

  // The general verbosity stops at -1, so this passes although the minimum is kFatal. Its severity
  // is the negated level, 1, which is kWarning.
  VLOG(-1) << "always";
  // A minimum of -2 lets VLOG(2) through and stops VLOG(3).
  SetMinLogLevel(-2);
  VLOG(2) << "two";
  VLOG(3) << "three";
  errno = ENOENT;
  // The operand clears errno and prints 0, yet the line must end with the text for ENOENT, so
  // errno has to be saved before the operands run.
  PLOG(INFO) << "open" << (errno = 0);
  NOTREACHED();
  EXPECT_THAT(log.messages(), ElementsAre("always", "two", "open0: No such file or directory",
                                          "NOTREACHED() hit."));
  EXPECT_EQ(log.lines()[0].severity, kWarning);
}

TEST(Logging, FailedChecksPrintTheStackAndAbort) {
  const int x = 3;
  const int y = 4;
  // The message is written from the destructor of LogMessage, hence that is the first frame.
  EXPECT_EXIT(CHECK_EQ(x, y), KilledBySignal(SIGABRT),
              "FATAL:logging_test.cc.*Check failed: x == y \\(3 vs\\. 4\\)\n#0 0x[0-9a-f]{12} "
              ".*logging::LogMessage::~LogMessage");
  EXPECT_EXIT(CHECK(x > y) << "why", KilledBySignal(SIGABRT), "Check failed: x > y\\. why\n#0 0x");
  // Both anchors together allow no prefix and no stack around the raw text.
  EXPECT_EXIT(RawLog(kFatal, "x"), KilledBySignal(SIGABRT), "^x\n$");
}

TEST(Logging, HandlersKeepAFatalLineFromAborting) {
  // Static, so that the handlers can use it without a capture.
  static std::string seen;
  enum class Colour : uint8_t { kRed = 1, kBlue = 2 };
  // Returning true claims the line, which also keeps a fatal one from aborting. The offset `start`
  // is where the prefix ends.
  SetLogMessageHandler([](int, const char*, int, size_t start, const std::string& text) {
    seen = text.substr(start);
    return true;
  });
  int evaluated = 0;
  // The operands are needed for both the comparison and the message, but must be evaluated once.
  // The enumerators print as numbers, not as characters of their underlying type.
  CHECK_EQ((++evaluated, Colour::kRed), Colour::kBlue);
  EXPECT_THAT(seen, AllOf(StartsWith("Check failed: "), HasSubstr(" (1 vs. 2)\n#0 ")));
  EXPECT_EQ(evaluated, 1);

  // With this handler gone, only the assert handler can set `seen` below.
  SetLogMessageHandler(nullptr);
  SetLogAssertHandler([](const std::string& text) { seen = text; });
  LOG(FATAL) << "survived";
  EXPECT_THAT(seen, HasSubstr("survived\n"));
}

TEST(Logging, FileTakesEveryLineAndStandardErrorOnlyErrors) {
  const test::ScratchDir dir;
  const std::string path = dir.File("log");
  test::WriteFile(path, "old\n");
  ASSERT_TRUE(LogToFile(path));
  testing::internal::CaptureStderr();
  LOG(INFO) << "quiet";
  LOG(ERROR) << "loud";
  SetMinLogLevel(kWarning);
  // Below the new minimum, so the raw line is dropped too and "loud" stays last in both places.
  RawLog(kInfo, "raw");
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              AllOf(EndsWith("loud\n"), Not(HasSubstr("quiet"))));
  EXPECT_THAT(test::ReadFile(path),
              AllOf(StartsWith("old\n"), HasSubstr("quiet\n"), EndsWith("loud\n")));

  // An open descriptor would follow the file to its new name. After the close, the next line opens
  // the path afresh and creates a new file.
  CloseLogFile();
  ASSERT_EQ(std::rename(path.c_str(), dir.File("rotated").c_str()), 0);
  LOG(WARNING) << "reopened";
  EXPECT_THAT(test::ReadFile(path), AllOf(EndsWith("reopened\n"), Not(HasSubstr("old"))));

  ASSERT_TRUE(LogToFile(path, OldFileMode::kDelete));
  EXPECT_EQ(test::ReadFile(path), "");
  EXPECT_FALSE(LogToFile(dir.File("missing/log")));
  EXPECT_FALSE(InitLogging({.destination = kLogToFile}));
}

// A full disk: the lines are lost, which standard error hears of once while it lasts, and the
// log says how many once it can be written again.
TEST(Logging, AFileThatCannotBeWrittenIsSaidOnceAndCountedWhenItCanAgain) {
  constexpr char kSaid[] = "cannot write the log /dev/full: No space left on device";
  const test::ScratchDir dir;
  const std::string path = dir.File("log");
  // The device opens normally, but each write to it fails for lack of space.
  ASSERT_TRUE(LogToFile("/dev/full"));
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) LOG(INFO) << "lost " << i;
  std::string said = testing::internal::GetCapturedStderr();
  // Equal positions mean at most one occurrence, but also hold when there is none, so the next
  // check is needed as well.
  EXPECT_EQ(said.find(kSaid), said.rfind(kSaid));
  EXPECT_THAT(said, HasSubstr(kSaid));

  // The count of lost lines has to survive the change of file, and is written ahead of the next
  // line.
  ASSERT_TRUE(LogToFile(path));
  LOG(INFO) << "room again";
  EXPECT_THAT(test::ReadFile(path),
              MatchesRegex("the log lost 3 lines that it could not write\n.*room again\n"));

  // A failure after a success is news again.
  ASSERT_TRUE(LogToFile("/dev/full"));
  testing::internal::CaptureStderr();
  LOG(INFO) << "lost again";
  said = testing::internal::GetCapturedStderr();
  EXPECT_THAT(said, HasSubstr(kSaid));
}

TEST(Logging, SettingsCanBeAppliedAgainWhileOthersLog) {
  constexpr int kLines = 2000;
  const test::ScratchDir dir;
  // Has to be set before the log is opened, which reads the switches and builds the table.
  base::CommandLine::ForCurrentProcess()->AppendSwitchASCII("vmodule", "logging_test=1");
  ASSERT_TRUE(LogToFile(dir.File("log")));
  // The writer may be reading this table at any moment, so opening the log again must not replace
  // it.
  const VlogInfo* const table = internal::g_vlog_info;

  std::atomic<bool> done = false;
  std::thread writer([&] {
    for (int i = 0; i < kLines; ++i) VLOG(1) << i;
    done = true;
  });
  do {
    CloseLogFile();
    LogToFile(dir.File("log"));
    SetLogItems(false, true, true, false);
    SetLogMessageHandler(nullptr);
  } while (!done);
  writer.join();

  const std::string text = test::ReadFile(dir.File("log"));
  // One newline for each line written: none was lost between a close and the next opening.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kLines);
  EXPECT_EQ(internal::g_vlog_info, table);
}

TEST(Vlog, FirstMatchingPatternGivesTheLevel) {
  base::CommandLine* command_line = base::CommandLine::ForCurrentProcess();
  command_line->AppendSwitchASCII("v", "3");
  // The first path below matches two patterns and gets 2 from the earlier one. A pattern with a
  // slash is held against the whole path, one without against the file's name less its extension
  // and "-inl", so the directory foo does not count and falls back to 3.
  command_line->AppendSwitchASCII("vmodule", "quic_connection=2,*/net/quic/*=1,foo=7");
  InitLogging({});
  EXPECT_EQ(GetVlogLevel("src/net/quic/quic_connection.cc"), 2);
  EXPECT_EQ(GetVlogLevel("src/net/quic/quic_framer.cc"), 1);
  EXPECT_EQ(GetVlogLevel("a/foo-inl.h"), 7);
  EXPECT_EQ(GetVlogLevel("foo/other.cc"), 3);

  // Unlike the general verbosity, a table has no floor.
  SetMinLogLevel(kError);
  EXPECT_EQ(GetVlogLevel("foo/other.cc"), -2);
  EXPECT_EQ(GetVlogVerbosity(), -1);
}

TEST(Vlog, ALevelSetAtRunTimeOutlastsTheReopeningOfTheLog) {
  const test::ScratchDir dir;
  base::CommandLine::ForCurrentProcess()->AppendSwitchASCII("v", "2");
  ASSERT_TRUE(LogToFile(dir.File("log")));
  EXPECT_EQ(GetMinLogLevel(), -2);

  // A parameter change at run time, then the reopening that every rotation check may do.
  SetMinLogLevel(kWarning);
  // Opening the log again must not apply the v switch a second time, which would bring back -2.
  for (int reopening = 0; reopening < 3; ++reopening) ASSERT_TRUE(LogToFile(dir.File("log")));
  EXPECT_EQ(GetMinLogLevel(), kWarning);
  EXPECT_EQ(GetVlogLevel("foo/other.cc"), -1);
}

TEST(Vlog, WarnsOfBadSwitchesAndUsesWhatParsed) {
  const test::LogCapture log;
  std::atomic<int> min_level = 0;
  // "4z" gives 4 with a warning, "b" has no level and is passed over, and "c=1" after them still
  // counts.
  const VlogInfo table("x", "a=4z,b,c=1", &min_level);
  EXPECT_EQ(log.Count("Could not parse v switch \"x\""), 1);
  EXPECT_EQ(log.Count("Could not fully parse vmodule switch \"a=4z,b,c=1\""), 1);
  EXPECT_EQ(log.Count("Parsed vlog level for \"a=4z\" as 4"), 1);
  EXPECT_EQ(table.GetVlogLevel("c.cc"), 1);

  const size_t warnings = log.lines().size();
  const VlogInfo plain("2", "", &min_level);
  EXPECT_EQ(min_level, -2);
  EXPECT_EQ(log.lines().size(), warnings);
}

TEST(Vlog, PatternsMatchTheWholeText) {
  // Slash and backslash match each other, and "?" takes exactly one character. For "abcbd" the
  // star must give up the first b, after which two characters too many remain, and try the second.
  const struct {
    const char* text;
    const char* pattern;
    bool matches;
  } kCases[] = {{"abc", "a*c", true},   {"abc", "a?c", true},  {"a/b", "a\\b", true},
                {"abc", "ab", false},   {"", "*", true},       {"", "?", false},
                {"ab", "a**?b", false}, {"abcbd", "*b?", true}};
  for (const auto& c : kCases) {
    EXPECT_EQ(MatchVlogPattern(c.text, c.pattern), c.matches) << c.text << " " << c.pattern;
  }
}

TEST(SafeStrerror, CutsTheTextToTheBuffer) {
  // Room for four characters and the terminator.
  char buffer[5];
  base::safe_strerror_r(ENOENT, buffer, sizeof(buffer));
  EXPECT_STREQ(buffer, "No s");
  base::safe_strerror_r(ENOENT, nullptr, 0);
  EXPECT_EQ(base::safe_strerror(123456), "Unknown error 123456");
}

}  // namespace
}  // namespace logging
