#pragma once

#include <cstdint>

// Receives the typed messages of a connection's protocol-message channel, on the connection's
// thread.
class TranferMessageInterface {
 public:
  // `data` is valid during the call.
  virtual void HandleTransferMessage(uint8_t type, const char* data, uint32_t length) = 0;

 protected:
  ~TranferMessageInterface() = default;
};
