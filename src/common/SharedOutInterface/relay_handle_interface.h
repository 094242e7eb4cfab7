#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <memory>

#include "common/SharedOutInterface/protocol_message.h"

namespace base {
class MessageLoop;
}

// The relay link's view of a server connection. The link calls it on the connection's loop only.
class RelayHandleInterface {
 public:
  virtual base::MessageLoop* GetMessageLoop() = 0;

  // Offers bytes to a reserved stream and returns how many it took.
  virtual int writeData(uint64_t connection_id, uint32_t stream_id, const iovec* data,
                        uint32_t count) = 0;

  // The connection's descriptor, which tells it from another with the same connection id.
  virtual int GetWriterFd() = 0;

  // Posts the message to the connection's loop. Always 0.
  virtual int SendProtocolMessage(std::unique_ptr<ProtocolMessage> message) = 0;

 protected:
  ~RelayHandleInterface() = default;
};
