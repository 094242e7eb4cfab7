#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/memory/held_cost.h"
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

  static constexpr QuicStreamOffset kUnknownOffset = std::numeric_limits<QuicStreamOffset>::max();

  // Buffered data: [begin, end), begin being its first unread byte.
  struct BufferedRange {
    QuicStreamOffset begin = 0;
    QuicStreamOffset end = 0;
  };
  // What a frame meets here.
  enum class Fit { kDuplicate, kOverlaps, kEmptyWithoutFin, kNew };

  // The rules by which a frame is taken. The handler applies them to what is buffered; the
  // judgement of a packet that may be a misread copy applies them, without effect, to what is
  // buffered together with what the packet's earlier frames would have left. `Frames` gives
  // `std::optional<BufferedRange> FirstEndingAfter(QuicStreamOffset) const`.
  //
  // Retransmissions keep their boundaries, so a frame that starts where another did is a duplicate
  // whatever its length.
  template <typename Frames>
  static Fit FitOf(const Frames& frames, QuicStreamOffset consumed, QuicStreamOffset offset,
                   QuicByteCount length, bool fin) {
    const std::optional<BufferedRange> next = frames.FirstEndingAfter(offset);
    if (offset < consumed || (next && next->begin == offset)) return Fit::kDuplicate;
    // `next` ends after this frame's start, so they overlap when it also starts before its end.
    if (next && next->begin < offset + length) return Fit::kOverlaps;
    if (length == 0 && !fin) return Fit::kEmptyWithoutFin;
    return Fit::kNew;
  }
  // A second, different final offset resets the stream.
  static bool ConflictsWithFinalOffset(QuicStreamOffset close_offset, QuicStreamOffset offset) {
    return close_offset != kUnknownOffset && offset != close_offset;
  }
  // What a frame of `length` bytes holds in a buffer of its own: the buffer's node in the tree and
  // the storage of its bytes, each as the allocator gives it, so that a peer that scatters one-byte
  // frames pays for what they really take. Storage that served an earlier frame is kept only where
  // it costs no more. A frame that joins the buffer before it is charged what the buffer grows by,
  // never more than this (ChargeOf), so that a judge that charges this never charges less than
  // the handler.
  static constexpr QuicByteCount HeldSize(QuicByteCount length) {
    return kNodeCost + held_cost::OfStringHolding(length);
  }
  // What a frame of `length` bytes at `offset` would add to what the buffered frames hold, as
  // OnStreamFrame would place it now.
  QuicByteCount ChargeOf(QuicStreamOffset offset, QuicByteCount length) const {
    return PlaceOf(offset, length).charge;
  }
  // A buffer grows to take a frame only while it holds no more than this, so that joining small
  // frames moves little, and frames of a full packet are never moved.
  static constexpr size_t kMostMovedBytes = 512;
  // Frames behind the first gap form runs of adjacent frames; each run is joined to the readable
  // data whole, in one step, when the gap before it fills.
  struct Run {
    QuicStreamOffset end = 0;
    // What its frames take of the room behind gaps.
    QuicByteCount held = 0;
  };
  // Once the readable data reaches `readable_end`, how far it reaches with the runs that it joins,
  // and the room that they give back. `Runs` gives
  // `std::optional<Run> RunStartingAt(QuicStreamOffset) const`. `steps`, if set, counts the runs.
  struct Joined {
    QuicStreamOffset readable_end = 0;
    QuicByteCount released = 0;
  };
  template <typename Runs>
  static Joined Join(const Runs& runs, QuicStreamOffset readable_end, uint64_t* steps = nullptr) {
    Joined joined{.readable_end = readable_end};
    while (const std::optional<Run> run = runs.RunStartingAt(joined.readable_end)) {
      joined.released += run->held;
      joined.readable_end = run->end;
      if (steps) ++*steps;
    }
    return joined;
  }

  // The frame has passed flow control. The stream's OnDataAvailable runs for every frame that is
  // buffered, also behind a gap.
  void OnStreamFrame(const QuicStreamFrame& frame);
  // The first buffered frame that ends after `offset`, as it arrived, also where it was joined to
  // a buffer with others.
  std::optional<BufferedRange> FirstEndingAfter(QuicStreamOffset offset) const;
  // The run behind the first gap that begins at `offset`, which is the readable data's end or
  // lies beyond it and is not inside a run.
  std::optional<Run> RunStartingAt(QuicStreamOffset offset) const;
  QuicStreamOffset readable_end() const { return readable_end_; }
  QuicStreamOffset close_offset() const { return close_offset_; }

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
  // What all the buffered frames hold (HeldSize, ChargeOf), for the session's bound on it. Counted
  // when asked, as only the stream's end asks, so that an idle stream keeps no count of its own.
  QuicByteCount BytesHeld() const { return BytesHeldUpTo(kUnknownOffset); }
  // What the buffers that end at or before `end` hold.
  QuicByteCount BytesHeldUpTo(QuicStreamOffset end) const;
  // What the frames that wait behind a gap hold, their nodes included.
  uint64_t BytesHeldBehindGap() const { return held_behind_gap_; }
  // Frees every buffered frame, for a stream that nobody will read, and returns what they held.
  // Early credit must have been given back first (ReleaseEarlyCredit).
  QuicByteCount DropBufferedFrames();
  // Clears the flags of the frames that credited the connection as they arrived, and returns the
  // room that they took, for the stream to give back.
  uint64_t ReleaseEarlyCredit();
  uint64_t num_bytes_consumed() const { return num_bytes_consumed_; }
  // Frees the storage that the thread keeps for its next frame, so that a test's frames each get
  // storage of their own size, whatever ran before on the thread.
  static void DropSpareForTesting() { SpareNode() = {}; }
  uint32_t num_frames_received() const { return num_frames_received_; }
  uint32_t num_duplicate_frames_received() const { return num_duplicate_frames_received_; }
  uint32_t num_early_frames_received() const { return num_early_frames_received_; }

 private:
  // A buffer of one frame, or of adjacent frames joined as they arrived.
  struct FrameData {
    std::string_view unread() const { return std::string_view(segment).substr(bytes_read); }
    // Of the first byte of `segment`.
    QuicStreamOffset origin() const { return offset - bytes_read; }

    // Of the first unread byte.
    QuicStreamOffset offset = 0;
    std::string segment;
    size_t bytes_read = 0;
    // Behind the first gap: at the first buffer of a run, the run's end and what it holds; at the
    // last, where the run begins. Stale elsewhere.
    QuicStreamOffset run_end = 0;
    QuicByteCount run_held = 0;
    QuicStreamOffset run_begin = 0;
    // What it was charged, which its node and storage never exceed.
    QuicByteCount held = 0;
    // Where in `segment` the frames joined after the first begin: the duplicate and overlap rules
    // see the frames as they arrived.
    std::vector<uint16_t> joined_at;
    // It credited the connection as it arrived, and holds the session's room for that.
    bool credited_early = false;
  };

  // Keyed by the offset at which a buffer ends, which partial reads leave alone. A tree, because a
  // peer may scatter a whole window of one-byte frames.
  using Frames = std::map<QuicStreamOffset, FrameData>;
  // A node of the tree as the standard library lays it out: its colour and three links, then the
  // entry.
  struct NodeLayout {
    int colour;
    void* links[3];
    Frames::value_type entry;
  };
  static constexpr QuicByteCount kNodeCost = held_cost::Of<NodeLayout>();

  // Where a frame goes: joined to the end of the buffer before it, whose storage then has
  // `capacity`, or in a buffer of its own; and what that adds to what the buffers hold.
  struct Placement {
    bool joins = false;
    size_t capacity = 0;
    size_t joined_capacity = 0;
    QuicByteCount charge = 0;
  };
  Placement PlaceOf(QuicStreamOffset offset, QuicByteCount length) const;
  // What a buffer's storage becomes, and costs with its node, when `bytes` more of `frames` more
  // frames join its end; nothing where that would move more than a small buffer's bytes.
  struct Growth {
    size_t capacity = 0;
    size_t joined_capacity = 0;
    QuicByteCount cost = 0;
  };
  static std::optional<Growth> GrowthOf(const FrameData& buffer, size_t bytes, size_t frames);
  // The frame of `buffer` as it arrived that ends after `offset`.
  static BufferedRange FrameEndingAfter(const Frames::value_type& buffer, QuicStreamOffset offset);

  static Frames::node_type& SpareNode();

  Frames::iterator FindInsertionPoint(QuicStreamOffset offset);
  // False when the frame is a duplicate or malformed, and has been dealt with.
  bool Admit(const QuicStreamFrame& frame);
  // Returns the frame's buffer where it has one of its own, which may credit early; null where it
  // joined another.
  FrameData* Buffer(QuicStreamOffset offset, std::string_view data, const Placement& place);
  // Joins the frame to the buffer that ends where it begins.
  Frames::iterator JoinFrame(QuicStreamOffset offset, std::string_view data,
                             const Placement& place);
  // `buffer`, behind the first gap, has just been buffered, or grown at its end by a frame
  // (`joined`), and holds `added` more. Returns where its run begins.
  QuicStreamOffset JoinRun(Frames::iterator buffer, QuicByteCount added, bool joined);
  // Joins the buffer that begins where `buffer` ends to it, as a frame that joins the one before:
  // where the two cost no more apart, neither credited early, and the moved bytes are few. Gives
  // back what they held beyond the one. `run_begin`: where their run begins, behind the first gap.
  bool MergeWithNext(Frames::iterator buffer, std::optional<QuicStreamOffset> run_begin);
  // `num_bytes` lie within the first frame.
  void ConsumeFromFirstFrame(size_t num_bytes);
  void RecordBytesConsumed(size_t num_bytes, bool credited_early);
  std::string Describe(const QuicStreamFrame& frame) const;

  ReliableQuicStream* const stream_;
  QuicStreamOffset num_bytes_consumed_ = 0;
  // Where the first gap begins.
  QuicStreamOffset readable_end_ = 0;
  Frames frames_;
  QuicStreamOffset close_offset_ = kUnknownOffset;
  uint64_t num_bytes_buffered_ = 0;
  QuicByteCount held_behind_gap_ = 0;
  uint32_t num_frames_received_ = 0;
  uint32_t num_duplicate_frames_received_ = 0;
  uint32_t num_early_frames_received_ = 0;
  bool blocked_ = false;
};

}  // namespace net
