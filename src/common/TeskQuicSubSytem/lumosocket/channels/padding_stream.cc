/*
 * Fills a stream with zero bytes at one end and discards them at the other, the role being chosen
 * by the padding mode, the work mode and the layer. SetStream fixes the role and, for a sender,
 * posts a delayed first call of dataSendCanWriteCb, which writes until the stream takes less than
 * a full chunk; later wake-ups of the stream continue from there. Arriving bytes are consumed in
 * OnRead without being looked at.
 */
#include "common/TeskQuicSubSytem/lumosocket/channels/padding_stream.h"

#include <algorithm>
#include <array>

#include "base/bind.h"
#include "base/logging.h"
#include "base/message_loop/message_loop.h"
#include "common/TeskQuicSubSytem/lumosocket/stream_ids.h"
#include "common/TeskQuicSubSytem/quic_engine.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_data_stream.h"

Parameter<int> param_padding_mode("Padding", "Mode", 0);
Parameter<int> param_padding_delay("Padding", "DelayTm", 1);

namespace {

constexpr int kPaddingOff = 0;
constexpr int kChunkSize = 1000;

// All three fields must match a row. With mode 2 a device on layer 1 is no sender, and a mode
// outside the table, such as 7, makes nobody one, yet the stream is still taken and its arriving
// filler consumed.
constexpr struct Sender {
  int padding_mode;
  TESK_SOCKET_WORK_MODE work_mode;
  int layer;
  bool operator==(const Sender&) const = default;
} kSenders[] = {
    {1, UE_CLIENT_MODE, TESK_LAYER_1},     {2, UE_CLIENT_MODE, TESK_LAYER_2},
    {3, APP_CLIENT_MODE, TESK_LAYER_1},    {4, APP_CLIENT_MODE, TESK_LAYER_2},
    {5, FRONT_GATEWAY_MODE, TESK_LAYER_1}, {6, BACK_GATEWAY_MODE, TESK_LAYER_1},
};

}  // namespace

PaddingStream::PaddingStream(uint64_t connection_id, QuicEngine* engine)
    : connection_id_(connection_id), engine_(engine) {
  VLOG(0) << "PaddingStream::PaddingStream, engine=" << engine
          << " mode=" << engine->WorkModeName();
}

bool PaddingStream::IsSender(int padding_mode) const {
  return std::ranges::count(kSenders,
                            Sender{padding_mode, engine_->WorkMode(), engine_->getLayer()}) > 0;
}

void PaddingStream::SetStream(net::TeskQuicDataStream* stream) {
  if (!stream) return Reset();
  VLOG(0) << "PaddingStream::SetStream, mode=" << engine_->WorkModeName()
          << " layer=" << engine_->getLayer();
  const int padding_mode = param_padding_mode.get();
  if (padding_mode == kPaddingOff || GetStream()) return;
  TakeStream(stream);
  sender_ = IsSender(padding_mode);
  if (!sender_) return;

  VLOG(0) << "PaddingStream::SetStream DoSend!";
  base::MessageLoop::current()->PostDelayedTask(
      FROM_HERE,
      base::Bind(&PaddingStream::dataSendCanWriteCb, weak_factory_.GetWeakPtr(), PADDING_STREAM),
      base::TimeDelta::FromSeconds(std::max(param_padding_delay.get(), 0)));
}

void PaddingStream::Reset() {
  resetStream();
  // Voids a first write still waiting for its delay, which could otherwise start filler early on
  // the next stream.
  weak_factory_.InvalidateWeakPtrs();
}

void PaddingStream::dataSendCanWriteCb(uint32_t stream_id) {
  CHECK(stream_id == PADDING_STREAM);
  VLOG(1) << "PaddingStream::dataSendCanWriteCb mode=" << engine_->WorkModeName();
  // A peer's window update wakes the stream too, and must not start filler that nobody asked for.
  if (!GetStream() || !sender_) return;

  std::array<char, kChunkSize> filler{};
  const iovec chunk{filler.data(), filler.size()};
  uint64_t total = 0;
  // The first value of taken serves to enter the loop. If the stream takes 1000, 1000 and then 300
  // bytes, the loop ends with a total of 2300. The stream is tested on each pass because a send
  // may end it.
  for (int taken = kChunkSize; taken == kChunkSize && GetStream(); total += taken) {
    taken = GetStream()->sendData(&chunk, 1);
  }
  VLOG(1) << "\t Padding:  \t " << connection_id_ << " \t Stream Sent: " << total << " bytes";
}

void PaddingStream::OnRead(net::TeskQuicDataStream* /*stream*/, int available) {
  if (!GetStream() || available <= 0) return;
  GetStream()->MarkDataConsumed(available);
  VLOG(1) << "================ Padding Stream Read =================" << available << " bytes";
}
