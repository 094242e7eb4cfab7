#pragma once

#include <atomic>
#include <cstdint>
#include <limits>

#include "net/quic/quic_protocol.h"

namespace net {

// What the sessions of the process together hold unread that they credited to their connections'
// windows before the application read it. Past its limit a session credits only as data is read,
// so that many peers together cannot make the process hold more than the limit that way. One for
// the process; any thread.
class FetchAheadBudget {
 public:
  static FetchAheadBudget& Shared();

  void set_limit(QuicByteCount limit) { limit_.store(limit, std::memory_order_relaxed); }
  QuicByteCount limit() const { return limit_.load(std::memory_order_relaxed); }
  QuicByteCount held() const { return held_.load(std::memory_order_relaxed); }

  // False, and nothing taken, when `bytes` more would pass the limit.
  bool Take(QuicByteCount bytes);
  void Give(QuicByteCount bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }

 private:
  std::atomic<QuicByteCount> limit_{std::numeric_limits<QuicByteCount>::max()};
  std::atomic<QuicByteCount> held_{0};
};

}  // namespace net
