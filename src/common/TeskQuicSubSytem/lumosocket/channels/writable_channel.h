#pragma once

#include "common/TeskQuicSubSytem/session/stream_listeners.h"

namespace net {
class TeskQuicDataStream;
}

// A channel that keeps a stream and hears when that takes data again. The node takes the stream
// away when it closes, which can happen inside any read or write.
class WritableChannel : public StreamDataCanWriteIf {
 public:
  WritableChannel() = default;
  WritableChannel(const WritableChannel&) = delete;
  WritableChannel& operator=(const WritableChannel&) = delete;
  ~WritableChannel() override { resetStream(); }

  net::TeskQuicDataStream* GetStream() const { return stream_; }
  void resetStream() { TakeStream(nullptr); }

 protected:
  void TakeStream(net::TeskQuicDataStream* stream);

 private:
  net::TeskQuicDataStream* stream_ = nullptr;
};
