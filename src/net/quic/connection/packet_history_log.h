#pragma once

#include <atomic>

namespace net {

// Whether every connection of the process logs a line for each packet. Any thread.
inline std::atomic<bool> packet_history_log_enabled{false};

inline void enable_quic_packet_history_log(bool enable) {
  packet_history_log_enabled.store(enable, std::memory_order_relaxed);
}

inline bool IsPacketHistoryLogEnabled() {
  return packet_history_log_enabled.load(std::memory_order_relaxed);
}

}  // namespace net
