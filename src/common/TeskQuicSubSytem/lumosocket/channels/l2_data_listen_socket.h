#pragma once

#include <cstdint>
#include <memory>

#include "base/memory/weak_ptr.h"
#include "common/TeskQuicSubSytem/lumosocket/channels/writable_channel.h"

class QuicEngine;
class udpParser;

// One of the two streams that carry layer-2 frames towards the client side. A device or app server
// reads them for the packet port. On a gateway the relay link writes them, and this tells it when
// to go on. Owned by the node, on its loop.
class L2DataListenSocket : public WritableChannel {
 public:
  L2DataListenSocket(uint64_t node_id, QuicEngine* engine, int stream_id);
  ~L2DataListenSocket() override;

  int Id() const { return stream_id_; }
  // Null until the first read.
  udpParser* GetUdpParser() const { return parser_.get(); }

  // For the node.
  void setStream(net::TeskQuicDataStream* stream);
  void onRead(net::TeskQuicDataStream* stream, int available);
  void reset(uint64_t connection_id);

  void dataSendCanWriteCb(uint32_t stream_id) override;

 private:
  // True when it stopped because too much is waiting to be parsed.
  bool QueueChunks(net::TeskQuicDataStream& stream);
  void ContinueRead();
  void ResumeRelayData();
  void WarnOfUplinkOnMaster(const net::TeskQuicDataStream& stream) const;

  const int stream_id_;
  QuicEngine* const engine_;
  uint64_t connection_id_ = 0;
  std::unique_ptr<udpParser> parser_;
  base::WeakPtrFactory<L2DataListenSocket> weak_factory_{this};
};
