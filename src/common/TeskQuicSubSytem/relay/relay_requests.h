#pragma once

#include <cstdint>

// What connections ask of the relay link. The records are in the machine's byte order.
//
// Two of them are packed, so their members may lie at any address: read a member by value, never
// bind a reference or take a pointer to it (std::optional's and std::max's parameters are
// references too). The compiler warns of a member's address, but not of such a reference.

// The `type` of TeskRelay::sendL1Msg, each with the record that it takes.
inline constexpr int PACKET_GW_HOST_QUERY_REQ = 1;       // QueryHostReq.
inline constexpr int PACKET_GW_CTRL_INDICATION = 3;      // L1Socket::PacketParseData.
inline constexpr int PACKET_GW_UPDATE_SEND_HOP_REQ = 4;  // UpdateHopReq.
inline constexpr int PACKET_GW_UPDATE_RECV_HOP_REQ = 5;  // UpdateHopReq.
inline constexpr int PACKET_GW_ADD_NEW_KEY_REQ = 6;      // AddNewKeyReq and the two keys.
inline constexpr int PACKET_GW_SET_CURRENT_KEY_REQ = 7;  // A host id.

namespace L1Socket {

inline constexpr int PACKET_GW_HOST_REGISTER_REQ = 2;  // A host id.

// One control indication of a client. It borrows its user data.
struct [[gnu::packed]] PacketParseData {
  uint16_t packet_len = 0;  // The two ids, the type and the user data.
  uint32_t target_host_id = 0;
  uint32_t host_id = 0;
  uint8_t indication = 0;
  uint16_t user_data_len = 0;
  const char* user_data = nullptr;
};

}  // namespace L1Socket

struct QueryHostReq {
  uint32_t host_id = 0;
  uint32_t transaction_id = 0;
};

struct [[gnu::packed]] UpdateHopReq {
  uint32_t host_id = 0;
  uint64_t hop = 0;
};

struct AddNewKeyReq {
  uint32_t host_id = 0;
  uint32_t transaction_id = 0;
  uint32_t kt_length = 0;  // Of the transport key, which comes first.
  uint32_t ka_length = 0;  // Of the authentication key.
};

// Why a host's binding ends. It decides whether the relay is told.
enum RELAY_HOST_DELETE_CAUSE : int {
  RELAY_HOST_DELETE_CONNECTION_CLOSED = 0,
  RELAY_HOST_DELETE_OTHER = 1,  // Treated as a closed connection.
  RELAY_HOST_DELETE_RELAY_SHUTDOWN = 2,
  RELAY_HOST_DELETE_QUERY_FAILED = 3,
};
