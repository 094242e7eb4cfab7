#pragma once

#include "base/log_rate_limiter.h"
#include "base/logging.h"
#include "common/util/log_categories.h"

// The log lines of the bypass: `NAT_HOLE_INFO() << "text"`. Each names the calling function, so
// inside a lambda use NAT_HOLE_LOG.
#define NAT_HOLE_LOG(category, operation)   \
  LOG_IF(INFO, static_cast<bool>(category)) \
      << (category).Group() << ":" << (category).Name() << " " << (operation) << " , "

// For lines that a stranger's datagrams can cause.
#define NAT_HOLE_STRANGER(category)                                       \
  LOG_IF(INFO, static_cast<bool>(category) && WITHIN_STRANGER_LOG_RATE()) \
      << (category).Group() << ":" << (category).Name() << " " << __func__ << " , "

#define NAT_HOLE_INFO() NAT_HOLE_LOG(g_OrvelNATHoleInfor, __func__)
#define NAT_HOLE_DEBUG() NAT_HOLE_LOG(g_OrvelNATHoleDebug, __func__)
