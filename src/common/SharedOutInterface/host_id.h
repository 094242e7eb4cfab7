#pragma once

#include <cstdint>

#include "base/byte_io.h"
#include "common/SharedOutInterface/work_mode.h"

// Bits 28 to 30 of a host id number the host's links: 0 is the master, 1 to 7 are slaves.
inline constexpr int kSlaveIndexShift = 28;
inline constexpr uint32_t kMaxSlaveIndex = 7;

constexpr uint32_t HOST_ID_SLAVE_INDEX(uint32_t host_id) {
  return (host_id >> kSlaveIndexShift) & kMaxSlaveIndex;
}

constexpr bool IsMasterHostId(uint32_t host_id) { return HOST_ID_SLAVE_INDEX(host_id) == 0; }

constexpr uint32_t MasterHostIdOf(uint32_t host_id) {
  return host_id & ~(kMaxSlaveIndex << kSlaveIndexShift);
}

constexpr uint32_t LinkHostId(uint32_t host_id, uint32_t slave_index) {
  return MasterHostIdOf(host_id) | slave_index << kSlaveIndexShift;
}

constexpr bool IsRestorableHostId(uint32_t host_id) { return host_id >> 31; }

// A connection id is its host's id followed by a word of the host's own.
inline constexpr int kHostIdShift = 32;

// The host at the far end of a connection, as its id carries it.
constexpr uint32_t HostIdInConnectionId(uint64_t connection_id) {
  return static_cast<uint32_t>(connection_id >> kHostIdShift);
}

// The host that a layer-1 connection id names to a gateway. The back gateway's hosts write their
// ids in network byte order.
constexpr uint32_t HostIdOfConnection(uint64_t connection_id, TESK_SOCKET_WORK_MODE gateway) {
  const uint32_t upper = HostIdInConnectionId(connection_id);
  return gateway == BACK_GATEWAY_MODE ? base::ConvertByteOrder<std::endian::big>(upper) : upper;
}
