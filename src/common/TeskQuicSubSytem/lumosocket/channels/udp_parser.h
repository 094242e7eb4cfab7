#pragma once

#include <cstdint>
#include <memory>

#include "common/SharedOutInterface/iov_node.h"
#include "common/TeskQuicSubSytem/lumosocket/channels/udp_sequence.h"
#include "common/TeskQuicSubSytem/lumosocket/l2_packet_port_if.h"
#include "include/orvel/tf_ring_buffer.h"

namespace base {
class MessageLoop;
}

class QuicEngine;

// Collects frames as packet records until the parser that owns it takes them.
class L2DataListenUdpProcess : public udpPacketProcess {
 public:
  void ProcessAndForwardPacket(const L2Frame& frame) override;
  L2PacketList TakePackets();

 private:
  L2PacketList packets_;
};

// Queues the chunks read from one stream and turns them into small batches for the layer-2 packet
// port, so that the other threads can start on a burst early. Owned by the reader, on its loop.
class udpParser {
 public:
  static constexpr long kNodeBufferSize = 1024;
  static constexpr long kNodeBufferWriteFullMark = 768;
  static constexpr int kWorkWaterMark = 10;  // Chunks in a batch.

  udpParser(int stream_id, QuicEngine* engine, base::MessageLoop* layer1_loop,
            uint64_t connection_id);
  udpParser(const udpParser&) = delete;
  udpParser& operator=(const udpParser&) = delete;
  ~udpParser();

  // False when the ring is full and the chunk is lost.
  bool put_data_in(std::unique_ptr<iov_node> chunk);
  bool IsParserBusy() const { return ring_.count() > kNodeBufferWriteFullMark; }
  // Empties the ring into the port.
  void parseUdpPacket();
  void resetSequence();

 private:
  // One batch. True when it was a full one.
  bool doParseUdpPacket();
  std::unique_ptr<iov_node> TakeChunk();
  void NotifyUdpDataIn(L2PacketList packets);

  QuicEngine* const engine_;
  base::MessageLoop* const layer1_loop_;
  L2DataListenUdpProcess collector_;
  udpSequence sequence_;
  TFRingBuffer<iov_node*> ring_{kNodeBufferSize};  // Owns its chunks.
  long most_chunks_ = 0;
};
