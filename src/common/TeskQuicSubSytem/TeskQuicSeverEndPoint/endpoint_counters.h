#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

enum EndpointCounterIndex : int {
  kEndpointConnectCHLO = 0,
  kEndpointConnectSHLO = 1,
  kEndpointFgwConnectionTimeout = 2,
  kEndpointBgwConnectionTimeout = 3,
  kEndpointInvalidHostIdDataPacket = 4,  // Never counted, but managers rely on the numbering.
  kEndpointCHLOPacketDecryptFailure = 5,
  kEndpointDataPacketDecryptFailure = 6,
  kEndpointInvalidPacket = 7,
};
inline constexpr size_t kEndpointCounterCount = 8;

// The server endpoint's counters, one row for each protocol thread so that counting shares no
// cache line. Owned by the endpoint; any thread may add and sum.
class EndpointCounters {
 public:
  using Totals = std::array<uint64_t, kEndpointCounterCount>;

  explicit EndpointCounters(size_t thread_count) : rows_(thread_count) {}

  // False when there is no such thread.
  bool Add(int thread_index, EndpointCounterIndex counter, uint32_t value);
  Totals Sum() const;

 private:
  struct alignas(64) Row {
    std::array<std::atomic<uint32_t>, kEndpointCounterCount> counters{};
  };

  std::vector<Row> rows_;
};
