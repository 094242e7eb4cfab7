#pragma once

#include <cstdint>

// The process-wide counters. Managers rely on the numbers: SNMP serves counter i under i + 1.
enum CounterIndex : uint32_t {
  ServerRestartStatus = 0,  // Reading it resets it.
  RelayConnectionStatus = 1,
  OnlineConnectionNum = 2,
  ConnectCHLONum = 3,
  ConnectSHLONum = 4,
  UdpRecvPacketNum = 5,
  UdpRecvPacketSize = 6,
  UdpSendPacketNum = 7,
  UdpSendPacketSize = 8,
  RelayPortRecvPacketNum = 9,
  RelayPortRecvPacketSize = 10,
  RelayPortSendPacketNum = 11,
  RelayPortSendPacketSize = 12,
  CHLOPacketDecryptFailureNum = 13,
  DataPacketDecryptFailureNum = 14,
  InvalidHostIdDataPacketNum = 15,
  FgwConnectionTimeoutNum = 16,
  BgwConnectionTimeoutNum = 17,
  InvalidPacketNum = 18,
};

inline constexpr uint32_t kCounterCount = 19;

// Any thread may call these. The value is unsigned and has 4 or 8 bytes; they return 1, or 0 for
// another length. An index past the last counter throws std::out_of_range.
int set_counter(CounterIndex index, const void* data, int data_len);
int add_counter(CounterIndex index, const void* data, int data_len);
int get_counter(CounterIndex index, void* buf, int len);
