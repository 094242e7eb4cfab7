#pragma once

#include <memory>
#include <vector>

#include "common/SharedOutInterface/udp_packet.h"

using L2PacketList = std::vector<std::unique_ptr<udpPacket>>;

// What the frame channels of a layer-1 link ask of the layer-2 packet port, on that link's thread.
// The port outlives every node.
class L2PacketPortIf {
 public:
  // The link's writer has nothing held back and takes packets again.
  virtual void ProtocolNotifyLayerOneCanWrite(int slave_index) = 0;

  // Complete frames in stream order, possibly none. A packet may be as short as one byte.
  virtual void parsedUdpIn(L2PacketList packets) = 0;

 protected:
  ~L2PacketPortIf() = default;
};
