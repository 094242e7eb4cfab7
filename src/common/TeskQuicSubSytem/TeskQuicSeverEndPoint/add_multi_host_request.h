#pragma once

#include <cstdint>

// A client's plan for its links, as its control indication carries it: the two numbers are
// little-endian.
struct CLIENT_L1_ADD_MULTI_HOST_REQ {
  uint32_t MasterHostId = 0;
  uint32_t SlaveCount = 0;
  uint8_t Direction[8] = {};  // A UniqueFdDirection for each link index.
};
static_assert(sizeof(CLIENT_L1_ADD_MULTI_HOST_REQ) == 16);
