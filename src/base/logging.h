#pragma once

// Levelled log statements and fatal checks, for any thread and any moment of the process's life.
//
//   LOG(INFO) << "listening on " << port;       // also WARNING, ERROR and FATAL
//   LOG_IF(WARNING, retries > 3) << ...;
//   VLOG(2) << ...;                             // on with --v=2 or --vmodule=<file>=2
//   PLOG(ERROR) << "bind";                      // appends ": " and the text of errno
//   CHECK(loop) << ...;  CHECK_EQ(a, b) << ...; // in every build
//
// A statement that is off evaluates none of its operands. A handler may swallow a FATAL line, so
// the compiler is never told that a failed check does not return.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>

namespace logging {

// A negative severity -n is a verbose line of level n.
using LogSeverity = int;
inline constexpr LogSeverity kInfo = 0;
inline constexpr LogSeverity kWarning = 1;
inline constexpr LogSeverity kError = 2;
inline constexpr LogSeverity kFatal = 3;

// Bits of LoggingSettings::destination.
inline constexpr uint32_t kLogToFile = 1;
inline constexpr uint32_t kLogToStderr = 2;

// Both modes exclude the same threads from the log file, so one mutex serves them.
enum class LockMode : int32_t { kStaticMutex = 0, kCreatedLock = 1 };
enum class OldFileMode : int32_t { kDelete = 0, kAppend = 1 };

struct LoggingSettings {
  uint32_t destination = kLogToStderr;
  const char* log_file = nullptr;
  LockMode lock_mode = LockMode::kStaticMutex;
  OldFileMode old_file_mode = OldFileMode::kAppend;
};

// Applies `settings` and the switches --v and --vmodule. False when a log file is asked for and
// cannot be opened. May be called again while other threads log.
bool BaseInitLoggingImpl_built_with_NDEBUG(const LoggingSettings& settings);
inline bool InitLogging(const LoggingSettings& settings) {
  return BaseInitLoggingImpl_built_with_NDEBUG(settings);
}

// The settings with which the device log is reopened after a backup; not owned.
extern LoggingSettings* g_ue_settings;
void SetLogSettings(LoggingSettings* settings);

// The next line for the file reopens it by its name.
void CloseLogFile();

// Capped at kFatal. A negative level turns verbose lines on.
void SetMinLogLevel(int level);
int GetMinLogLevel();

int GetVlogVerbosity();

// The verbose level of a source file. `size` counts the path's terminator.
int GetVlogLevelHelper(const char* file, size_t size);
template <size_t N>
int GetVlogLevel(const char (&file)[N]) {
  return GetVlogLevelHelper(file, N);
}

// Chooses what the prefix of each line holds.
void SetLogItems(bool process_id, bool thread_id, bool timestamp, bool tick_count);

// There are no dialogs on this platform.
inline void SetShowErrorDialogs(bool /*enable*/) {}

// Sees every line first. Returning true consumes it, and keeps a FATAL line from aborting.
using LogMessageHandler = bool (*)(int severity, const char* file, int line, size_t message_start,
                                   const std::string& text);
void SetLogMessageHandler(LogMessageHandler handler);
LogMessageHandler GetLogMessageHandler();

// Called after a FATAL line was written, in place of the abort.
using LogAssertHandler = void (*)(const std::string& text);
void SetLogAssertHandler(LogAssertHandler handler);

// Writes to standard error without allocating or locking, so a signal handler may call it.
void RawLog(int level, const char* message);

void LogErrorNotReached(const char* file, int line);

int GetLastSystemErrorCode();
std::string SystemErrorCodeToString(int code);

// One line, built on the stack of the logging thread and written when it is destroyed.
class LogMessage {
 public:
  // `file` may be null, and must otherwise outlive the message.
  LogMessage(const char* file, int line, LogSeverity severity);
  // A failed CHECK.
  LogMessage(const char* file, int line, const char* condition);
  // A failed comparison. These take ownership of `result`.
  LogMessage(const char* file, int line, std::string* result);
  LogMessage(const char* file, int line, LogSeverity severity, std::string* result);
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;
  ~LogMessage();

  std::ostream& stream() { return stream_; }

 private:
  void Init(const char* file, int line);

  const LogSeverity severity_;
  std::ostringstream stream_;
  size_t message_start_ = 0;
  const char* const file_;
  const int line_;
};

// A line that ends with the text of an error number.
class ErrnoLogMessage {
 public:
  ErrnoLogMessage(const char* file, int line, LogSeverity severity, int error);
  ~ErrnoLogMessage();

  std::ostream& stream() { return message_.stream(); }

 private:
  const int error_;
  LogMessage message_;
};

// The outcome of a comparison: true when it held, else the text on its way to a LogMessage.
class CheckOpResult {
 public:
  CheckOpResult(std::string* message) : message_(message) {}
  explicit operator bool() const { return message_ == nullptr; }
  std::string* message() const { return message_; }

 private:
  std::string* message_;
};

namespace internal {

// `&` binds more loosely than `<<`, so this turns a whole streaming expression into void.
struct EndStatement {
  void operator&(std::ostream&) const {}
};

template <typename T>
void WriteOperand(std::ostream& stream, const T& value) {
  if constexpr (std::is_enum_v<T> && !requires { stream << value; }) {
    stream << +static_cast<std::underlying_type_t<T>>(value);
  } else {
    stream << value;
  }
}

// Integers that the language would compare by converting the signed one to unsigned.
template <typename A, typename B>
concept MixedSign = std::integral<A> && std::integral<B> && std::is_signed_v<decltype(+A())>
!= std::is_signed_v<decltype(+B())>;

}  // namespace internal

// "<names> (<a> vs. <b>)", owned by the caller.
template <typename A, typename B>
[[gnu::cold, gnu::noinline]] std::string* MakeCheckOpString(const A& a, const B& b,
                                                            const char* names) {
  std::ostringstream text;
  text << names << " (";
  internal::WriteOperand(text, a);
  text << " vs. ";
  internal::WriteOperand(text, b);
  text << ")";
  return new std::string(text.str());
}

// Each gives null when its relation holds, else the text of MakeCheckOpString.
#define FENROW_DEFINE_CHECK_OP(function, op, compare_values)         \
  template <typename A, typename B>                                  \
  std::string* function(const A& a, const B& b, const char* names) { \
    if constexpr (internal::MixedSign<A, B>) {                       \
      if (compare_values(+a, +b)) return nullptr;                    \
    } else {                                                         \
      if (a op b) return nullptr;                                    \
    }                                                                \
    return MakeCheckOpString(a, b, names);                           \
  }
FENROW_DEFINE_CHECK_OP(CheckEQImpl, ==, std::cmp_equal)
FENROW_DEFINE_CHECK_OP(CheckNEImpl, !=, std::cmp_not_equal)
FENROW_DEFINE_CHECK_OP(CheckLTImpl, <, std::cmp_less)
FENROW_DEFINE_CHECK_OP(CheckLEImpl, <=, std::cmp_less_equal)
FENROW_DEFINE_CHECK_OP(CheckGTImpl, >, std::cmp_greater)
FENROW_DEFINE_CHECK_OP(CheckGEImpl, >=, std::cmp_greater_equal)
#undef FENROW_DEFINE_CHECK_OP

}  // namespace logging

#define FENROW_SEVERITY_INFO ::logging::kInfo
#define FENROW_SEVERITY_WARNING ::logging::kWarning
#define FENROW_SEVERITY_ERROR ::logging::kError
#define FENROW_SEVERITY_FATAL ::logging::kFatal

#define FENROW_LOG_WHEN(condition, message) \
  !(condition) ? (void)0 : ::logging::internal::EndStatement() & (message).stream()
#define FENROW_LINE(severity) ::logging::LogMessage(__FILE__, __LINE__, severity)
#define FENROW_ERRNO_LINE(severity) \
  ::logging::ErrnoLogMessage(__FILE__, __LINE__, severity, ::logging::GetLastSystemErrorCode())

#define LOG_IS_ON(severity) (::logging::GetMinLogLevel() <= FENROW_SEVERITY_##severity)
#define VLOG_IS_ON(level) (::logging::GetVlogLevel(__FILE__) >= (level))

#define LOG(severity) FENROW_LOG_WHEN(LOG_IS_ON(severity), FENROW_LINE(FENROW_SEVERITY_##severity))
#define LOG_IF(severity, condition) \
  FENROW_LOG_WHEN(LOG_IS_ON(severity) && (condition), FENROW_LINE(FENROW_SEVERITY_##severity))
#define PLOG(severity) \
  FENROW_LOG_WHEN(LOG_IS_ON(severity), FENROW_ERRNO_LINE(FENROW_SEVERITY_##severity))
#define PLOG_IF(severity, condition) \
  FENROW_LOG_WHEN(LOG_IS_ON(severity) && (condition), FENROW_ERRNO_LINE(FENROW_SEVERITY_##severity))

#define VLOG(level) FENROW_LOG_WHEN(VLOG_IS_ON(level), FENROW_LINE(-(level)))
#define VLOG_IF(level, condition) \
  FENROW_LOG_WHEN(VLOG_IS_ON(level) && (condition), FENROW_LINE(-(level)))
#define VPLOG(level) FENROW_LOG_WHEN(VLOG_IS_ON(level), FENROW_ERRNO_LINE(-(level)))

#define CHECK(condition)                             \
  FENROW_LOG_WHEN(__builtin_expect(!(condition), 0), \
                  ::logging::LogMessage(__FILE__, __LINE__, #condition))

// A loop that runs at most once, because an `if` would capture the caller's `else`.
#define FENROW_CHECK_OP(function, a, b, names)                                       \
  for (::logging::CheckOpResult check_result = ::logging::function((a), (b), names); \
       !check_result; check_result = nullptr)                                        \
  ::logging::LogMessage(__FILE__, __LINE__, check_result.message()).stream()

#define CHECK_EQ(a, b) FENROW_CHECK_OP(CheckEQImpl, a, b, #a " == " #b)
#define CHECK_NE(a, b) FENROW_CHECK_OP(CheckNEImpl, a, b, #a " != " #b)
#define CHECK_LT(a, b) FENROW_CHECK_OP(CheckLTImpl, a, b, #a " < " #b)
#define CHECK_LE(a, b) FENROW_CHECK_OP(CheckLEImpl, a, b, #a " <= " #b)
#define CHECK_GT(a, b) FENROW_CHECK_OP(CheckGTImpl, a, b, #a " > " #b)
#define CHECK_GE(a, b) FENROW_CHECK_OP(CheckGEImpl, a, b, #a " >= " #b)

// An ERROR line; the process goes on.
#define NOTREACHED() ::logging::LogErrorNotReached(__FILE__, __LINE__)
