#pragma once

#include <cstddef>

#include "net/base/ip_endpoint.h"
#include "net/quic/quic_protocol.h"

namespace net {

// Where a connection's finished packets go. Owned by the connection or by the connection's owner;
// called on the connection's protocol thread.
class QuicPacketWriter {
 public:
  virtual ~QuicPacketWriter() = default;

  // The writer may change `buffer` in place. It and `packet_view`, which is null for a version
  // negotiation packet, are valid only during the call.
  virtual WriteResult WritePacket(char* buffer, size_t length, const IPAddressNumber& self_address,
                                  const IPEndPoint& peer_address,
                                  const QuicPacketView* packet_view) = 0;

  // True when a packet answered with WRITE_BLOCKED is to count as sent and not be offered again.
  virtual bool IsWriteBlockedDataBuffered() const = 0;

  // The connection writes nothing while this holds.
  virtual bool IsWriteBlocked() const = 0;
  virtual void SetWriteBlock() = 0;
  virtual void SetWritable() = 0;

  virtual QuicByteCount GetMaxPacketSize(const IPEndPoint& peer_address) const = 0;
};

}  // namespace net
