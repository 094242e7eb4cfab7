#pragma once

#include <cstdint>

#include "include/orvel/connection_notify_type.h"

// Tells the endpoint engine how a handshake ended, on the engine thread.
using ConnectionCallback = void (*)(uint32_t ue_id, CONNECTION_NOTIFY_TYPE kind, bool success,
                                    int error_code, void* context);
