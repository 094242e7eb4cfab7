#include "common/TeskQuicSubSytem/lumosocket/channels/writable_channel.h"

#include "common/TeskQuicSubSytem/session/tesk_quic_data_stream.h"

void WritableChannel::TakeStream(net::TeskQuicDataStream* stream) {
  if (stream_) stream_->registerTeskStreamDataCanWriteNotify(nullptr);
  stream_ = stream;
  if (stream_) stream_->registerTeskStreamDataCanWriteNotify(this);
}
