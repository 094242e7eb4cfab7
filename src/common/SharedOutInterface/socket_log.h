#pragma once

#include "base/logging.h"
#include "common/util/log_categories.h"

// The log lines of application sockets: `SOCKET_LOG_INFO(fd) << "text"`. The descriptor is 0 where
// none applies. Each line names the calling function, so inside a lambda use SOCKET_LOG_LINE.
#define SOCKET_LOG_LINE(on, level, fd, operation) \
  LOG_IF(INFO, on) << level ": socketLog fd=" << (fd) << " " << (operation) << ", "

#define SOCKET_LOG_ERROR(fd) SOCKET_LOG_LINE(true, "Error", fd, __func__)
#define SOCKET_LOG_INFO(fd) SOCKET_LOG_LINE(g_LogSocketInfo.get() != 0, "Info", fd, __func__)
#define SOCKET_LOG_DEBUG(fd) SOCKET_LOG_LINE(g_LogSocketDebug.get() != 0, "Debug", fd, __func__)
