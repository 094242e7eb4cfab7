#pragma once

#include <cstdint>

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

 protected:
  ~TeskBaseNetworkLayer() = default;
};
