#pragma once

#include <time.h>

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "net/quic/crypto/crypto_protocol.h"

namespace bench {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;
using Microseconds = std::chrono::duration<double, std::micro>;

// Of a layer-2 packet, with its header and without the frame around it.
inline constexpr size_t kPacketSize = 1200;

struct Suite {
  const char* name;
  int number;
  net::QuicTag algorithm;
};
inline constexpr Suite kAes = {"AES", 1, net::kAESG};
inline constexpr Suite kSm4 = {"SM4", 3, net::kSM4G};

// A run in which anything is lost, changed or refused has no figures.
struct Failure : std::runtime_error {
  using runtime_error::runtime_error;
};

inline void Require(bool condition, const char* otherwise) {
  if (!condition) throw Failure(otherwise);
}

inline Seconds ReadCpuClock(clockid_t clock) {
  timespec time;
  Require(clock_gettime(clock, &time) == 0, "a measured process has ended");
  return std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec);
}

}  // namespace bench
