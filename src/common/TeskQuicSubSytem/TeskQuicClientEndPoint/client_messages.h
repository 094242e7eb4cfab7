#pragma once

// The records that a client connection builds itself. All numbers are little-endian.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

// Transfer message kMsgRefreshJWTReq: host id, version and token length, 32 bits each, and then the
// token.
struct RefreshJWTReqV1 {
  static constexpr uint32_t kVersion = 1;

  std::vector<uint8_t> Encode() const;

  uint32_t host_id = 0;
  std::string_view jwt;
};

// One item of a relay notification.
struct tagIndication_msg_item {
  // Tells the relay that the host is alive although its traffic goes past the gateway.
  static constexpr uint16_t kInBypass = 1;

  uint16_t type = 0;
  uint16_t length = 0;  // Of `data`; a greater value counts as its size.
  std::array<uint8_t, 2> data{};
};

// Host id, item count and total length, 32 bits each; then each item's type, length and data.
std::vector<uint8_t> EncodeRelayNotification(uint32_t host_id,
                                             std::span<const tagIndication_msg_item> items);
