#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/byte_io.h"

// A peer may send any value. A request and its response share a value where they are equal here.
enum TESK_CONTROL_INDICATION_TYPE : uint8_t {
  TESK_CONTROL_IND_AUTH_L2_REQ = 0x40,
  TESK_CONTROL_IND_AUTH_L2_RESP = 0x40,
  TESK_CONTROL_IND_HOST_PROHIBITED = 0x41,
  TESK_CONTROL_ADD_MULTIHOST_REQ = 0x42,
  TESK_CONTROL_ADD_MULTIHOST_RSP = 0x43,
  TESK_CONTROL_IND_DEVICE_INFO_REQ = 0x44,
  TESK_CONTROL_IND_DEVICE_INFO_RESP = 0x45,
  TESK_CONTROL_IND_AUTH_L2_CONNECTION = 0x46,
  TESK_CONTROL_IND_APPSERVER_L2_RESTART = 0x47,
  TESK_CONTROL_IND_APPSERVER_KEEP_ALIVE = 0x48,
  TESK_CONTROL_IND_STOP_L1_BYPASS = 0x50,
  TESK_CONTROL_IND_RELAY_NOTIFY_MSG = 0x51,
  TESK_CONTROL_IND_USER_AUTH_L2_REQ = 0x60,
  TESK_CONTROL_IND_USER_AUTH_L2_RESP = 0x60,
};

// A record of the control stream, little-endian: the count of the bytes that follow it (2), the
// target host (4), the sending host (4), the type (1), and then the data.
inline constexpr size_t kCtrlIndicationLengthSize = 2;
inline constexpr size_t kCtrlIndicationHeaderSize = 11;
inline constexpr size_t kMaxCtrlIndicationData =
    UINT16_MAX + kCtrlIndicationLengthSize - kCtrlIndicationHeaderSize;

struct CtrlIndicationHead {
  uint32_t target_host_id = 0;
  uint32_t host_id = 0;
};

// The whole record. `data` has at most kMaxCtrlIndicationData bytes.
std::vector<uint8_t> EncodeCtrlIndication(CtrlIndicationHead head, uint8_t type,
                                          base::ByteSpan data);

// TESK_CONTROL_IND_APPSERVER_L2_RESTART: an app server that has lost a layer-2 connection asks its
// device to connect again. The data is the 64-bit layer-2 connection id, little-endian; bytes
// after it are ignored.
inline constexpr size_t kAppServerRestartSize = 8;
std::array<uint8_t, kAppServerRestartSize> EncodeAppServerRestart(uint64_t connection_id);
// Nothing when the data is too short to hold the id.
std::optional<uint64_t> ParseAppServerRestart(base::ByteSpan data);

// Receives one type of indication on a device or app server, on the connection's thread.
class CtrlIndicationHandle {
 public:
  // `data` is valid during the call.
  virtual void HandleCtrlIndication(TESK_CONTROL_INDICATION_TYPE type, CtrlIndicationHead header,
                                    const uint8_t* data, int length) = 0;

 protected:
  ~CtrlIndicationHandle() = default;
};

// The gateway's answer to a CLIENT_L1_ADD_MULTI_HOST_REQ; both numbers are little-endian.
struct CLIENT_L1_ADD_MULTI_HOST_RSP {
  uint32_t MasterHostId = 0;
  uint32_t result = 0;  // 0, or a QC_ERROR_TYPE.
};
static_assert(sizeof(CLIENT_L1_ADD_MULTI_HOST_RSP) == 8);
