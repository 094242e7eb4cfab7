#pragma once

#include <cstdint>

#include "net/quic/quic_error_codes.h"

namespace net {

class IPEndPoint;
class QuicEncryptedPacket;

// What a dispatcher asks of its server endpoint, on the dispatch loop.
class DispatcherOwner {
 public:
  virtual int GetLayer() const = 0;
  // `packet` is an admitted first packet and owns its bytes.
  virtual void HanderNewConnection(const IPEndPoint& self, const IPEndPoint& peer,
                                   QuicEncryptedPacket packet) = 0;
  virtual void HanderConnectionUnkownPacket(const IPEndPoint& self, const IPEndPoint& peer,
                                            uint64_t connection_id) = 0;
  virtual void NotifyDispatcherError(QuicErrorCode error) = 0;

 protected:
  ~DispatcherOwner() = default;
};

}  // namespace net
