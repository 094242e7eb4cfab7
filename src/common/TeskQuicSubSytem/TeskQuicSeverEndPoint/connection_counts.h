#pragma once

#include <atomic>
#include <cstdint>
#include <set>

// Written by the server endpoint's dispatch loop; any thread may read them.

// The server connections that exist.
inline constinit std::atomic<int32_t> g_total_quic_server_cnt{0};
// The hosts whose hello was accepted and whose connection still exists.
inline constinit std::atomic<int32_t> g_total_connected_client_cnt{0};

// These two stay empty: the endpoint keeps the connected hosts in its own table.
inline std::set<uint32_t> g_nag_connected_client_set;
inline constinit std::atomic<int32_t> g_total_connected_client_on_app{0};
