#pragma once

#include <cstdint>

// Filled by the program at start-up, before the relay link exists, and only read from then on.

// Added to the default ports, so that several users can run gateways on one host.
inline int32_t g_port_offset = 0;

inline char tesk_relay_tcp_address[64] = {};
inline uint32_t tesk_relay_tcp_port = 12200;
inline uint32_t tesk_relay_keepalive_interval = 30;  // Seconds.

// 1 when the link goes to the relay simulator of this process, whose port is then
// `tesk_relay_tcp_port`.
inline int32_t tesk_relay_tcp_flg = 0;
