#pragma once

#include <sys/uio.h>

#include <cstdint>

#include "common/TeskQuicSubSytem/session/stream_listeners.h"

namespace net {
class TeskQuicDataStream;
}

// The application sockets' way to the streams of one connection. Used on that connection's loop,
// unless a method says otherwise. Descriptors only appear in log lines.
class TeskSocketDriver : public StreamDataCanWriteIf {
 public:
  // The bytes taken, never negative. When none are, errno is 0 for a blocked stream, after which
  // dataSendCanWriteCb follows, and EPROTO for one that is gone or closed for writing.
  virtual int writev(int fd, uint32_t stream_id, const iovec* iov, int count) = 0;
  // The bytes read; 0 for a stream that is gone.
  virtual int readv(int fd, uint32_t stream_id, const iovec* iov, int count) = 0;

  // Null while the connection has no session.
  virtual net::TeskQuicDataStream* createStream() = 0;
  // Always 0.
  virtual int closeStream(uint32_t stream_id) = 0;
  virtual void OnCloseStream(uint32_t stream_id) = 0;
  // Any thread may ask, but only the connection's loop may use the stream.
  virtual net::TeskQuicDataStream* GetStreamByStreamId(uint32_t stream_id) = 0;
  virtual void onRead(net::TeskQuicDataStream* stream, int available) = 0;

  // Any thread. 0 for a stream that is gone.
  virtual int GetAvailableDataCount(uint32_t stream_id) = 0;
  virtual int GetCanWriteBufferSize(uint32_t stream_id) = 0;
};
