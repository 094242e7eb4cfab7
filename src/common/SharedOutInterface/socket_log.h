#pragma once

#include <cerrno>

#include "base/log_rate_limiter.h"
#include "base/logging.h"
#include "common/util/log_categories.h"

// The log lines of application sockets: `SOCKET_LOG_INFO(fd) << "text"`. The descriptor is 0 where
// none applies. Each line names the calling function, so inside a lambda use SOCKET_LOG_LINE.
//
// A peer's records, data and closes reach most of these lines, so each statement writes at most its
// allowance a second (WITHIN_LOG_RATE), and only once it is on. The few lines that a socket or a
// connection writes once in its life are written in full, and say so: SOCKET_LOG_ONCE_LINE and
// SOCKET_LOG_ONCE_*.
#define SOCKET_LOG_WHEN(on, level, fd, operation)                                \
  FENROW_LOG_WHEN((on) && LOG_IS_ON(INFO), SocketLogMessage(__FILE__, __LINE__)) \
      << level ": socketLog fd=" << (fd) << " " << (operation) << ", "

#define SOCKET_LOG_LINE(on, level, fd, operation) \
  SOCKET_LOG_WHEN((on) && LOG_IS_ON(INFO) && WITHIN_LOG_RATE(), level, fd, operation)
#define SOCKET_LOG_ONCE_LINE(on, level, fd, operation) SOCKET_LOG_WHEN(on, level, fd, operation)

#define SOCKET_LOG_ERROR(fd) SOCKET_LOG_LINE(true, "Error", fd, __func__)
#define SOCKET_LOG_INFO(fd) SOCKET_LOG_LINE(g_LogSocketInfo.get() != 0, "Info", fd, __func__)
#define SOCKET_LOG_DEBUG(fd) SOCKET_LOG_LINE(g_LogSocketDebug.get() != 0, "Debug", fd, __func__)

#define SOCKET_LOG_ONCE_ERROR(fd) SOCKET_LOG_ONCE_LINE(true, "Error", fd, __func__)
#define SOCKET_LOG_ONCE_INFO(fd) \
  SOCKET_LOG_ONCE_LINE(g_LogSocketInfo.get() != 0, "Info", fd, __func__)
#define SOCKET_LOG_ONCE_DEBUG(fd) \
  SOCKET_LOG_ONCE_LINE(g_LogSocketDebug.get() != 0, "Debug", fd, __func__)

// A line that leaves errno as it found it, since socket calls report through errno.
class SocketLogMessage {
 public:
  SocketLogMessage(const char* file, int line) : message_(file, line, logging::kInfo) {
    errno = saved_.error;
  }

  std::ostream& stream() { return message_.stream(); }

 private:
  struct SavedErrno {
    ~SavedErrno() { errno = error; }
    const int error = errno;
  };

  SavedErrno saved_;  // First, so that it outlasts the writing of the line.
  logging::LogMessage message_;
};
