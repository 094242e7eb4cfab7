#pragma once

#include <cstdint>

#include "base/memory/weak_ptr.h"
#include "common/TeskQuicSubSytem/lumosocket/channels/writable_channel.h"
#include "common/util/parameter.h"

class QuicEngine;

// Who sends filler: 1 and 2 a device on layer 1 and 2, 3 and 4 an app server on layer 1 and 2, 5
// the front gateway, 6 the back gateway. With 0 arriving filler is not even consumed, and uses up
// its sender's window, so the end that receives filler needs some other value.
extern Parameter<int> param_padding_mode;   // Padding:Mode
extern Parameter<int> param_padding_delay;  // Padding:DelayTm, in seconds.

// The filler channel: writes meaningless bytes as fast as the stream takes them, and drops those
// that arrive. Owned by the node, on its loop.
class PaddingStream : public WritableChannel {
 public:
  PaddingStream(uint64_t connection_id, QuicEngine* engine);

  // The settings are read here. A second stream is ignored; null forgets the first.
  void SetStream(net::TeskQuicDataStream* stream);
  void OnRead(net::TeskQuicDataStream* stream, int available);
  void Reset();

  void dataSendCanWriteCb(uint32_t stream_id) override;

 private:
  bool IsSender(int padding_mode) const;

  const uint64_t connection_id_;
  QuicEngine* const engine_;
  bool sender_ = false;
  base::WeakPtrFactory<PaddingStream> weak_factory_{this};
};
