#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "net/quic/quic_protocol.h"

namespace net {

class ReliableQuicStream;

// Reassembles the frames of one stream into ordered bytes. Part of that stream, on its thread.
class QuicStreamSequencer {
 public:
  explicit QuicStreamSequencer(ReliableQuicStream* stream);
  QuicStreamSequencer(const QuicStreamSequencer&) = delete;
  QuicStreamSequencer& operator=(const QuicStreamSequencer&) = delete;
  virtual ~QuicStreamSequencer();

  // The frame has passed flow control. The stream's OnDataAvailable runs for every frame that is
  // buffered, also behind a gap. Retransmissions keep their boundaries, so a frame that starts
  // where another did is a duplicate whatever its length.
  void OnStreamFrame(const QuicStreamFrame& frame);
  // Judges, without effect, a frame that has passed flow control as OnStreamFrame would take it
  // after the frames of the same packet that brought `earlier` ([begin, end) each) to this stream.
  // False where it would close the connection or reset the stream, and where it would meet one of
  // those frames. Otherwise `held` is what it would hold behind a gap, and `kept` whether it would
  // be buffered at all.
  bool WouldTake(QuicStreamOffset offset, QuicByteCount length, bool fin,
                 std::span<const std::pair<QuicStreamOffset, QuicStreamOffset>> earlier,
                 QuicByteCount* held, bool* kept) const;

  // A second, different final offset resets the stream.
  void CloseStreamAtOffset(QuicStreamOffset offset);
  // True when it told the stream that the end is reached.
  bool MaybeCloseStream();
  bool IsClosed() const { return num_bytes_consumed_ >= close_offset_; }

  bool HasBytesToRead() const { return readable_end_ > num_bytes_consumed_; }
  uint64_t NumBytesCanRead() const { return blocked_ ? 0 : readable_end_ - num_bytes_consumed_; }

  // Points the entries at readable bytes in place, valid until they are consumed. Returns the
  // number of entries filled.
  int GetReadableRegions(iovec* iov, size_t iov_len) const;
  void MarkConsumed(size_t num_bytes);

  // Both return the number of bytes copied; only Readv consumes them.
  int Readv(const iovec* iov, size_t iov_len);
  int Copyv(const iovec* iov, size_t iov_len) const;

  // While blocked the stream hears of no data and must not read.
  void SetBlockedUntilFlush() { blocked_ = true; }
  void SetUnblocked();

  uint64_t num_bytes_buffered() const { return num_bytes_buffered_; }
  // What the frames that wait behind a gap have taken from the session's room for them.
  uint64_t BytesHeldBehindGap() const;
  uint64_t num_bytes_consumed() const { return num_bytes_consumed_; }
  uint32_t num_frames_received() const { return num_frames_received_; }
  uint32_t num_duplicate_frames_received() const { return num_duplicate_frames_received_; }
  uint32_t num_early_frames_received() const { return num_early_frames_received_; }

 private:
  static constexpr QuicStreamOffset kUnknownOffset = std::numeric_limits<QuicStreamOffset>::max();

  struct FrameData {
    std::string_view unread() const { return std::string_view(segment).substr(bytes_read); }

    // Of the first unread byte.
    QuicStreamOffset offset = 0;
    std::string segment;
    size_t bytes_read = 0;
  };

  // Keyed by the offset at which a frame ends, which partial reads leave alone. A tree, because a
  // peer may scatter a whole window of one-byte frames.
  using Frames = std::map<QuicStreamOffset, FrameData>;

  static Frames::node_type& SpareNode();

  // The first buffered frame that ends after `offset`.
  Frames::iterator FindInsertionPoint(QuicStreamOffset offset);
  Frames::const_iterator FindInsertionPoint(QuicStreamOffset offset) const;
  // False when the frame is a duplicate or malformed, and has been dealt with.
  bool Admit(const QuicStreamFrame& frame);
  void Buffer(QuicStreamOffset offset, std::string_view data);
  bool CountsBehindGaps() const;
  // `num_bytes` lie within the first frame.
  void ConsumeFromFirstFrame(size_t num_bytes);
  void RecordBytesConsumed(size_t num_bytes);
  std::string Describe(const QuicStreamFrame& frame) const;

  ReliableQuicStream* const stream_;
  QuicStreamOffset num_bytes_consumed_ = 0;
  // Where the first gap begins.
  QuicStreamOffset readable_end_ = 0;
  Frames frames_;
  QuicStreamOffset close_offset_ = kUnknownOffset;
  uint64_t num_bytes_buffered_ = 0;
  uint32_t num_frames_received_ = 0;
  uint32_t num_duplicate_frames_received_ = 0;
  uint32_t num_early_frames_received_ = 0;
  bool blocked_ = false;
};

}  // namespace net
