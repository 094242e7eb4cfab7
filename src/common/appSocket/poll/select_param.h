#pragma once

#include "common/appSocket/api/lumo_socket_types.h"

namespace base {
class MessageLoop;
}

// One select call. Each set may be null, and is otherwise replaced by its result.
struct SELECT_PARAM {
  static constexpr int kNoTimeout = -1;

  base::MessageLoop* message_loop = nullptr;  // The caller's, if it has one.
  LumoFdSet* read_set = nullptr;
  LumoFdSet* write_set = nullptr;
  LumoFdSet* except_set = nullptr;
  int timeout_ms = kNoTimeout;
};
