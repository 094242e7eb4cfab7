#include "common/TeskQuicSubSytem/lumosocket/channels/record_sequence.h"

#include <algorithm>
#include <array>
#include <utility>

#include "common/TeskQuicSubSytem/session/tesk_quic_data_stream.h"

namespace {

// Holds any layer-2 frame. A longer record grows its buffer only as its bytes arrive.
constexpr size_t kBufferSize = 3072;

// Frames mostly straddle packets. Passing one buffer around among a thread's channels spares each
// such frame an allocation, and leaves idle channels with none.
thread_local std::vector<uint8_t> t_spare_buffer;

base::ByteSpan TakeFront(base::ByteSpan& input, size_t size) {
  const base::ByteSpan front = input.first(size);
  input = input.subspan(size);
  return front;
}

}  // namespace

void RecordSequence::ReadFrom(net::TeskQuicDataStream& stream) {
  BeginArrival();
  std::array<uint8_t, kChunkSize> chunk;
  const iovec buffer{chunk.data(), chunk.size()};
  for (size_t size = kChunkSize; size == kChunkSize;) {
    size = std::max(stream.readData(&buffer, 1), 0);
    if (size == 0) return;
    OnChunkRead(size);
    put_data_in({chunk.data(), size});
  }
}

void RecordSequence::ReadInPlaceFrom(net::TeskQuicDataStream& stream) {
  BeginArrival();
  if (!DeliverHeld()) return;
  iovec region;
  while (stream.sequencer()->GetReadableRegions(&region, 1) > 0) {
    const size_t taken = Consume(base::AsBytes(region.iov_base, region.iov_len));
    // What a bad header leaves of the arrival goes too.
    stream.MarkDataConsumed(held_ ? taken : region.iov_len);
    if (held_) return;
  }
}

void RecordSequence::put_data_in(base::ByteSpan chunk) { Consume(chunk); }

size_t RecordSequence::Consume(base::ByteSpan chunk) {
  const size_t size = chunk.size();
  while (!chunk.empty() && !discarding_ && !held_) doParse(chunk);
  return size - chunk.size();
}

bool RecordSequence::DeliverHeld() {
  held_ = false;
  if (record_size_ == 0 || partial_.size() != record_size_) return true;
  if (HoldsBack(partial_)) {
    held_ = true;
    return false;
  }
  DeliverCollected();
  return true;
}

void RecordSequence::Reset() {
  partial_ = std::vector<uint8_t>();
  record_size_ = 0;
  discarding_ = true;
  held_ = false;
}

void RecordSequence::doParse(base::ByteSpan& input) {
  if (record_size_ == 0 && !TakeHeader(input)) return;
  if (partial_.empty() && input.size() >= record_size_) {
    // The header is read again with its record.
    if (HoldsBack(input.first(record_size_))) {
      held_ = true;
      record_size_ = 0;
      return;
    }
    OnRecord(TakeFront(input, std::exchange(record_size_, 0)));
  } else if (CollectUpTo(record_size_, input)) {
    if (HoldsBack(partial_)) {
      held_ = true;
      return;
    }
    DeliverCollected();
  }
}

// A header that lies whole in `input` stays there, in front of its record.
bool RecordSequence::TakeHeader(base::ByteSpan& input) {
  const bool in_place = partial_.empty() && input.size() >= header_size_;
  if (!in_place && !CollectUpTo(header_size_, input)) return false;
  const std::optional<size_t> size = ParseHeader(in_place ? input.first(header_size_) : partial_);
  if (!size) {
    Reset();
    return false;
  }
  record_size_ = *size;
  return true;
}

bool RecordSequence::CollectUpTo(size_t size, base::ByteSpan& input) {
  if (partial_.empty()) {
    partial_.swap(t_spare_buffer);
    partial_.reserve(kBufferSize);
  }
  const base::ByteSpan bytes = TakeFront(input, std::min(size - partial_.size(), input.size()));
  partial_.insert(partial_.end(), bytes.begin(), bytes.end());
  return partial_.size() == size;
}

void RecordSequence::DeliverCollected() {
  // Out of reach of a receiver that resets the channel.
  std::vector<uint8_t> record = std::exchange(partial_, {});
  record_size_ = 0;
  OnRecord(record);
  if (record.capacity() > kBufferSize) return;
  record.clear();
  t_spare_buffer = std::move(record);
}
