#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/SharedOutInterface/work_mode.h"
#include "common/TeskQuicSubSytem/TeskQuicSeverEndPoint/stranger_holdings.h"

// The entry points of the QUIC module. A gateway calls qc_module_init, tesk_module_thread_init,
// qc_epoll_module_init and then creates its endpoint.

// Builds a gateway's socket system. Devices and app servers build their own.
void qc_module_init(TESK_SOCKET_WORK_MODE mode);

// Listen on a dotted IPv4 address, then block until the relay accepts, unless system:relay_enabled
// is 0. They return the endpoint's number. Any other address text ends the process with status 1.
int qc_create_front_gate_way(const std::string& ip, uint16_t port);
int qc_create_back_gate_way(const std::string& ip, uint16_t port);

// What strangers hold at the front gateway's endpoint, given to `report` on its dispatch loop; once
// it listens, any thread.
void qc_gather_front_gate_way_holdings(std::function<void(const StrangerHoldings&)> report);

uint32_t GetRandomUInt32();
