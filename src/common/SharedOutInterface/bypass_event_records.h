#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The data of the engine events that a layer-2 client raises about its bypass. Each record is valid
// during the call. kEngineEventBypassStopped carries only the 32-bit host id.

// kEngineEventBypassResult
struct L2_BYPASS_RESULT_NOTIFY {
  uint32_t host_id = 0;
  uint32_t success = 0;
  uint32_t nat_type = 0;
  uint32_t value = 0;  // 0 after a failure.
};

// kEngineEventRelayNotify
struct L2_RELAY_MSG_NOTIFY {
  uint32_t host_id = 0;
  // The data of a TESK_CONTROL_IND_RELAY_NOTIFY_MSG. The receiver may move it out.
  std::vector<uint8_t> notification;
};

// kEngineEventBypassServerInfo
struct L2_BYPASS_SERVER_INFOR_NOTIFY {
  uint32_t host_id = 0;
  uint32_t server_nat_type = 0;
  std::string server_address;
};
