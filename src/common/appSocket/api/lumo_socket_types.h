#pragma once

#include <sys/socket.h>

#include <unordered_set>

#include "base/callback.h"

// Socket domains. The last two have nothing to do with the kernel's families of those numbers.
inline constexpr int kLumoDomain = AF_INET;
inline constexpr int kLumoProxyDomain = 42;
inline constexpr int kLumoEpollDomain = 43;

// What a socket reports. A flag of 1 sets the condition and 0 clears it.
inline constexpr int kSocketEvtReadable = 1;
inline constexpr int kSocketEvtWritable = 2;
inline constexpr int kSocketEvtError = 4;
inline constexpr int kSocketEvtClosed = 8;

// Hears a datagram socket's events for one peer, on any thread. It must not call the socket.
using SocketEvtCallback = base::Callback<void(int event, int flag, sockaddr peer)>;

using LumoFdSet = std::unordered_set<int>;
