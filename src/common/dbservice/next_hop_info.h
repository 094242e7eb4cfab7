#pragma once

#include <cstdint>

// The packet-number hops with which a connection resumes after a restart.
struct NextHopInfo {
  uint64_t connection_id = 0;
  uint64_t next_send_hop = 0;
  uint64_t next_recv_hop = 0;
};
