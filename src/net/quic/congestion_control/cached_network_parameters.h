#pragma once

#include <cstdint>
#include <optional>

namespace net {

// What an earlier connection measured on the same path, for a new one to resume from.
struct CachedNetworkParameters {
  int32_t bandwidth_estimate_bytes_per_second = 0;
  int32_t max_bandwidth_estimate_bytes_per_second = 0;
  std::optional<int32_t> min_rtt_ms;
};

}  // namespace net
