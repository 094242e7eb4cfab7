#pragma once

#include <cstdint>

// Hears that a data stream has something to read, on the stream's thread.
class TeskQuicDataNotify {
 public:
  // `available` counts datagram headers too, and may be 0.
  virtual void dataArrivedCb(int stream_id, int available) = 0;
  virtual ~TeskQuicDataNotify() = default;
};

// Hears that a data stream takes data again, on the stream's thread.
class StreamDataCanWriteIf {
 public:
  virtual void dataSendCanWriteCb(uint32_t stream_id) = 0;
  virtual ~StreamDataCanWriteIf() = default;
};
