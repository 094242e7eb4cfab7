#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "service/statistic/reporter.h"

// Reads a report's data block as the values of its item. A view; the block must outlive it.
class ReportValues {
 public:
  ReportValues(StatisticItem item, std::span<const std::byte> block)
      : block_(block),
        width_(item == kTotalOnlineUser || item == kRelayConnectionStatus ? sizeof(uint32_t)
                                                                          : sizeof(uint64_t)) {}

  // Of complete values.
  size_t size() const { return block_.size() / width_; }

  // 0 past the end.
  uint64_t operator[](size_t index) const {
    uint64_t value = 0;
    if (index < size()) std::memcpy(&value, &block_[index * width_], width_);
    return value;
  }

 private:
  std::span<const std::byte> block_;
  size_t width_;
};

inline std::span<const std::byte> ReportBlock(const void* data, int len) {
  return {static_cast<const std::byte*>(data), data && len > 0 ? static_cast<size_t>(len) : 0};
}
