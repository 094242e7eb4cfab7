#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/byte_io.h"

namespace net {
class TeskQuicDataStream;
}

// Cuts the bytes of a stream into records whose fixed-size header gives their length. A record that
// arrives whole is delivered where it lies; only an incomplete one occupies a buffer. A bad header
// costs the rest of its arrival, and the next arrival is taken to start with a header.
//
// Part of a channel, on its connection's loop.
class RecordSequence {
 public:
  static constexpr size_t kChunkSize = 1500;

  RecordSequence(const RecordSequence&) = delete;
  RecordSequence& operator=(const RecordSequence&) = delete;
  virtual ~RecordSequence() = default;

  // One arrival: reads the stream dry and delivers what is complete.
  void ReadFrom(net::TeskQuicDataStream& stream);
  // The same from the stream's own buffers, for a receiver that never touches the stream. A record
  // that the receiver holds back stays in the stream with all behind it, for the next call.
  void ReadInPlaceFrom(net::TeskQuicDataStream& stream);

  // The same for a caller that has the bytes: BeginArrival, then each chunk in turn.
  void BeginArrival() { discarding_ = false; }
  void put_data_in(base::ByteSpan chunk);

  // Drops the incomplete record. From inside a delivery, also the rest of the arrival.
  void Reset();

  // The bytes received of the incomplete record.
  size_t peek_input_totalsize() const { return partial_.size(); }

 protected:
  explicit RecordSequence(size_t header_size) : header_size_(header_size) {}

  // Called once for each header. The size of the whole record, or nothing for a bad header.
  virtual std::optional<size_t> ParseHeader(base::ByteSpan header) = 0;
  // True when the complete `record` must wait, and with it the rest of the stream. Asked again at
  // the next ReadInPlaceFrom, the only reader that keeps what waits.
  virtual bool HoldsBack(base::ByteSpan /*record*/) { return false; }
  // `record` includes its header, and is valid during the call.
  virtual void OnRecord(base::ByteSpan record) = 0;
  // ReadFrom has taken this many bytes from the stream.
  virtual void OnChunkRead(size_t /*size*/) {}

 private:
  // The bytes of `chunk` taken, all of them unless a record is held back.
  size_t Consume(base::ByteSpan chunk);
  // False while a record that was collected whole is still held back.
  bool DeliverHeld();
  // These consume from the front of `input`.
  void doParse(base::ByteSpan& input);
  bool TakeHeader(base::ByteSpan& input);
  bool CollectUpTo(size_t size, base::ByteSpan& input);

  void DeliverCollected();

  const size_t header_size_;
  size_t record_size_ = 0;  // 0 until a header is complete.
  std::vector<uint8_t> partial_;
  bool discarding_ = false;
  bool held_ = false;
};
