#pragma once

#include <cstdint>

#include "common/SharedOutInterface/control_indication.h"
#include "common/SharedOutInterface/work_mode.h"

namespace base {
class MessageLoop;
}
class TeskQuicSocketSystem;

// What the connections of a device or app server tell their layer engine, from their protocol
// threads. The gateways have no layer engine.
class TeskBaseNetworkLayer {
 public:
  virtual void OnSaveDBError(uint32_t host_id) = 0;
  virtual void OnConnectionTimeoutNotify(uint64_t connection_id, uint32_t host_id) = 0;
  virtual void OnConnectionResultNotify(uint64_t connection_id, uint32_t host_id,
                                        int connection_type, int fd, bool success,
                                        int error_code) = 0;
  virtual void OnConnectionClosedNotify(uint64_t connection_id, uint32_t host_id, int reason) = 0;
  virtual uint32_t GetUeIdByConnectionID(TESK_LAYER layer, uint64_t connection_id) = 0;

  // The engine thread's loop, or null while there is none.
  virtual base::MessageLoop* GetKryEngineRunTime() = 0;
  virtual TeskQuicSocketSystem* GetTeskQuicSocketSystem() = 0;

  // Only a device's layer-2 engine is given these. `response` is the peer's, and unchecked.
  virtual void HandleRefreshJWTResp(uint64_t /*connection_id*/, base::ByteSpan /*response*/) {}
  // Only a layer-1 engine is asked. It copies `data`.
  virtual void SendCtrlInidicationFromClient(uint32_t /*ue_id*/, TESK_LAYER,
                                             TESK_CONTROL_INDICATION_TYPE, uint64_t /*target*/,
                                             const uint8_t* /*data*/, int /*length*/) {}

 protected:
  ~TeskBaseNetworkLayer() = default;
};
