#pragma once

#include <cstdint>

namespace net {
class IPEndPoint;
}

// The event bits that a descriptor's callback receives.
inline constexpr int EPOLL_EVT_IN = 1;
inline constexpr int EPOLL_EVT_OUT = 2;
inline constexpr int EPOLL_EVT_ERR = 4;
inline constexpr int EPOLL_EVT_HUP = 8;

using SocketEventCallback = void (*)(int fd, const net::IPEndPoint& self_address, int events,
                                     void* argument);

// Selects the group of protocol threads that owns a new descriptor.
enum UniqueFdDirection : uint8_t {
  kDirectionNone = 0,
  kDirectionDUL = 1,  // Both ways: a general thread.
  kDirectionDL = 2,
  kDirectionUL = 3,
};

// Selects the layer-1 stream that carries a layer-2 packet.
enum TeskLowSocketPriority : int {
  kPriorityStreamData = 1,    // Stream 3.
  kPriorityDatagramData = 2,  // Stream 7.
};
