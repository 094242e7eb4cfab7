#pragma once

#include <cstdint>

// The fixed streams of every connection.
enum L1_SOCKET_TYPE : int {
  CTRL_INDICATION_STREAM = 2,
  L2_DATA_NORMAL_PRI_TYPE = 3,    // Layer-2 frames from the client side: relay stream data.
  L2_LISTEN_NORMAL_PRI_TYPE = 4,  // The same towards the client side.
  L2_CONTROL_STREAM = 5,          // Connect records.
  L2_DATA_DATAGRAM_TYPE = 7,      // Layer-2 frames from the client side: relay datagrams.
  L2_LISTEN_DATAGRAM_TYPE = 8,    // The same towards the client side.
  PADDING_STREAM = 9,
  PROTOCOL_MESSAGE_STREAM = 10,
};

inline constexpr int kFirstApplicationStreamId = 256;

constexpr bool IsApplicationStream(uint32_t stream_id) {
  return stream_id >= uint32_t{kFirstApplicationStreamId};
}
