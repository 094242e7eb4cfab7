#include "net/quic/session/quic_stream_sequencer.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <span>
#include <sstream>
#include <utility>

#include "base/log_rate_limiter.h"
#include "base/logging.h"
#include "net/quic/session/reliable_quic_stream.h"

namespace net {
namespace {

// Fills a reader's buffers one after another.
class ScatterWriter {
 public:
  ScatterWriter(const iovec* iov, size_t iov_len) : buffers_(iov, iov_len) {}

  // Returns how much of `data` fitted.
  size_t Append(std::string_view data) {
    size_t copied = 0;
    while (copied < data.size() && !buffers_.empty()) {
      const iovec& buffer = buffers_.front();
      const size_t count =
          data.copy(static_cast<char*>(buffer.iov_base) + used_, buffer.iov_len - used_, copied);
      copied += count;
      used_ += count;
      if (used_ == buffer.iov_len) {
        buffers_ = buffers_.subspan(1);
        used_ = 0;
      }
    }
    total_ += copied;
    return copied;
  }

  bool full() const { return buffers_.empty(); }
  int total() const { return static_cast<int>(total_); }

 private:
  std::span<const iovec> buffers_;
  size_t used_ = 0;  // Of the first buffer.
  size_t total_ = 0;
};

}  // namespace

QuicStreamSequencer::QuicStreamSequencer(ReliableQuicStream* stream) : stream_(stream) {}

QuicStreamSequencer::~QuicStreamSequencer() = default;

// Most frames are read as soon as they arrive. Handing the storage of the last one to the next
// saves their allocations, and keeping it with the thread leaves idle streams empty.
QuicStreamSequencer::Frames::node_type& QuicStreamSequencer::SpareNode() {
  thread_local Frames::node_type spare;
  return spare;
}

void QuicStreamSequencer::OnStreamFrame(const QuicStreamFrame& frame) {
  ++num_frames_received_;
  if (!Admit(frame)) return;
  if (frame.fin) CloseStreamAtOffset(frame.offset + frame.data.size());
  if (frame.data.empty()) {
    LOG_IF(INFO, WITHIN_LOG_RATE())
        << "Warning: Frame fin but data length is 0." << Describe(frame);
    return;
  }
  if (frame.offset > num_bytes_consumed_) ++num_early_frames_received_;
  const Placement place = PlaceOf(frame.offset, frame.data.size());
  // Closes the connection, or resets the stream, past the session's bound on what buffered frames
  // hold.
  if (!stream_->HoldFrameAt(frame.offset, place.charge)) return;
  FrameData* const alone = Buffer(frame.offset, frame.data, place);
  if (blocked_) return;
  // A buffer that credited early takes no frame, so a joined frame is credited as it is read.
  // Flagged first: the credit may close the stream, which gives back what its frames took.
  if (alone && stream_->TakeEarlyCredit(alone->held)) {
    alone->credited_early = true;
    stream_->AddConnectionBytesConsumed(frame.data.size());
  }
  stream_->OnDataAvailable();
}

// A frame joins the buffer that ends where it begins where that costs no more than a buffer of its
// own, moves no more than a few small frames, and leaves the buffer's credit as it was: frames that
// credited early are read and given back one by one.
QuicStreamSequencer::Placement QuicStreamSequencer::PlaceOf(QuicStreamOffset offset,
                                                            QuicByteCount length) const {
  const Placement alone{.charge = HeldSize(length)};
  const auto before = frames_.find(offset);
  if (before == frames_.end()) return alone;
  const FrameData& buffer = before->second;
  if (buffer.credited_early) return alone;
  const std::optional<Growth> growth = GrowthOf(buffer, length, 1);
  if (!growth) return alone;
  const QuicByteCount held = std::max(buffer.held, growth->cost);
  if (held - buffer.held > alone.charge) return alone;
  return {.joins = true,
          .capacity = growth->capacity,
          .joined_capacity = growth->joined_capacity,
          .charge = held - buffer.held};
}

std::optional<QuicStreamSequencer::Growth> QuicStreamSequencer::GrowthOf(const FrameData& buffer,
                                                                         size_t bytes,
                                                                         size_t frames) {
  const size_t size = buffer.segment.size() + bytes;
  if (size > std::numeric_limits<uint16_t>::max()) return std::nullopt;
  size_t capacity = buffer.segment.capacity();
  if (size > capacity) {
    if (buffer.segment.size() > kMostMovedBytes) return std::nullopt;
    // As the string grows by itself: at least twice as large.
    capacity = std::max(size, 2 * capacity);
  }
  const size_t marks = buffer.joined_at.size() + frames;
  size_t joined_capacity = buffer.joined_at.capacity();
  if (marks > joined_capacity) joined_capacity = std::max<size_t>({4, 2 * joined_capacity, marks});
  return Growth{.capacity = capacity,
                .joined_capacity = joined_capacity,
                .cost = kNodeCost + held_cost::OfStringBytes(capacity) +
                        held_cost::OfAllocation(joined_capacity * sizeof(uint16_t))};
}

QuicByteCount QuicStreamSequencer::BytesHeldUpTo(QuicStreamOffset end) const {
  QuicByteCount held = 0;
  for (auto frame = frames_.begin(); frame != frames_.end() && frame->first <= end; ++frame) {
    held += frame->second.held;
  }
  return held;
}

QuicStreamSequencer::Frames::iterator QuicStreamSequencer::FindInsertionPoint(
    QuicStreamOffset offset) {
  if (frames_.empty() || offset >= frames_.rbegin()->first) return frames_.end();
  return frames_.upper_bound(offset);
}

std::optional<QuicStreamSequencer::BufferedRange> QuicStreamSequencer::FirstEndingAfter(
    QuicStreamOffset offset) const {
  if (frames_.empty() || offset >= frames_.rbegin()->first) return std::nullopt;
  return FrameEndingAfter(*frames_.upper_bound(offset), offset);
}

QuicStreamSequencer::BufferedRange QuicStreamSequencer::FrameEndingAfter(
    const Frames::value_type& buffer, QuicStreamOffset offset) {
  const auto& [end, frame] = buffer;
  BufferedRange range{.begin = frame.offset, .end = end};
  // Frames wholly read are gone; the one that is partly read begins at the first unread byte.
  const QuicStreamOffset from = std::max(offset, frame.offset);
  for (const uint16_t joined_at : frame.joined_at) {
    const QuicStreamOffset begin = frame.origin() + joined_at;
    if (begin > from) {
      range.end = begin;
      break;
    }
    range.begin = std::max(begin, frame.offset);
  }
  return range;
}

bool QuicStreamSequencer::Admit(const QuicStreamFrame& frame) {
  switch (FitOf(*this, num_bytes_consumed_, frame.offset, frame.data.size(), frame.fin)) {
    case Fit::kNew:
      return true;
    case Fit::kDuplicate:
      ++num_duplicate_frames_received_;
      // A retransmission that crossed its acknowledgement, on every lossy or slow path.
      VLOG_IF(1, WITHIN_LOG_RATE())
          << "Warning: Frame is duplicate " << num_duplicate_frames_received_ << Describe(frame);
      return false;
    case Fit::kOverlaps:
      stream_->CloseConnectionWithDetails(QUIC_INVALID_STREAM_FRAME,
                                          "Stream frame overlaps with buffered data.");
      LOG(INFO) << "Warning: Frame overlaps with buffered data." << Describe(frame);
      return false;
    case Fit::kEmptyWithoutFin:
      stream_->CloseConnectionWithDetails(QUIC_INVALID_STREAM_FRAME,
                                          "Empty stream frame without FIN set.");
      LOG(INFO) << "Warning: Frame is empty without FIN set." << Describe(frame);
      return false;
  }
  return false;
}

QuicStreamSequencer::FrameData* QuicStreamSequencer::Buffer(QuicStreamOffset offset,
                                                            std::string_view data,
                                                            const Placement& place) {
  const QuicStreamOffset end = offset + data.size();
  num_bytes_buffered_ += data.size();
  Frames::iterator frame;
  if (place.joins) {
    frame = JoinFrame(offset, data, place);
  } else {
    const auto next = FindInsertionPoint(offset);
    Frames::node_type& spare = SpareNode();
    const bool reuse = !spare.empty();
    if (reuse) {
      // A small frame may wait here for long, and must not pin the storage of a large one: the
      // storage stays only where it holds the bytes and costs no more than storage of their own.
      std::string& segment = spare.mapped().segment;
      if (segment.capacity() < data.size() ||
          held_cost::OfStringBytes(segment.capacity()) > held_cost::OfStringHolding(data.size())) {
        std::string().swap(segment);
      }
      spare.key() = end;
    }
    frame = reuse ? frames_.insert(next, std::move(spare)) : frames_.try_emplace(next, end);
    FrameData& buffer = frame->second;
    buffer.offset = offset;
    buffer.segment.assign(data);
    buffer.bytes_read = 0;
    buffer.held = place.charge;
    // Its storage goes: a buffer of one frame keeps none.
    std::vector<uint16_t>().swap(buffer.joined_at);
    buffer.credited_early = false;
  }
  std::optional<QuicStreamOffset> run_begin;
  if (offset > readable_end_) {
    run_begin = JoinRun(frame, place.charge, place.joins);
  } else {
    // The runs that this frame joins to the readable data waited behind a gap.
    const Joined joined = Join(*this, end);
    readable_end_ = joined.readable_end;
    held_behind_gap_ -= joined.released;
  }
  const bool merged = MergeWithNext(frame, run_begin);
  return place.joins || merged ? nullptr : &frame->second;
}

// A frame sent again after a loss ends where the frames that overtook it begin: joined, the two
// buffers hold what their bytes take, not a buffer more for every loss.
bool QuicStreamSequencer::MergeWithNext(Frames::iterator buffer,
                                        std::optional<QuicStreamOffset> run_begin) {
  const auto next = std::next(buffer);
  if (next == frames_.end() || next->second.offset != buffer->first) return false;
  const FrameData& second = next->second;
  if (buffer->second.credited_early || second.credited_early || second.bytes_read > 0 ||
      second.segment.size() > kMostMovedBytes) {
    return false;
  }
  const std::optional<Growth> growth =
      GrowthOf(buffer->second, second.segment.size(), 1 + second.joined_at.size());
  if (!growth) return false;
  const QuicByteCount held = std::max(buffer->second.held, growth->cost);
  if (held > buffer->second.held + second.held) return false;

  const QuicStreamOffset end = next->first;
  Frames::node_type node = frames_.extract(buffer);
  FrameData& merged = node.mapped();
  merged.segment.reserve(growth->capacity);
  merged.joined_at.reserve(growth->joined_capacity);
  CHECK_EQ(merged.segment.capacity(), growth->capacity);
  CHECK_EQ(merged.joined_at.capacity(), growth->joined_capacity);
  const auto at = static_cast<uint16_t>(merged.segment.size());
  merged.joined_at.push_back(at);
  for (const uint16_t joined_at : second.joined_at) {
    merged.joined_at.push_back(static_cast<uint16_t>(at + joined_at));
  }
  merged.segment.append(second.segment);
  const QuicByteCount released = merged.held + second.held - held;
  merged.held = held;
  const auto after = frames_.erase(next);
  node.key() = end;
  const Frames::iterator inserted = frames_.insert(after, std::move(node));
  if (run_begin) {
    // The run keeps its bounds, and holds less.
    held_behind_gap_ -= released;
    FrameData& head = frames_.upper_bound(*run_begin)->second;
    head.run_held -= released;
    if (head.run_end == end) inserted->second.run_begin = *run_begin;
  }
  stream_->ReleaseHeldFrame(released);
  return true;
}

QuicStreamSequencer::Frames::iterator QuicStreamSequencer::JoinFrame(QuicStreamOffset offset,
                                                                     std::string_view data,
                                                                     const Placement& place) {
  const auto before = frames_.find(offset);
  const auto next = std::next(before);
  Frames::node_type node = frames_.extract(before);
  FrameData& buffer = node.mapped();
  buffer.segment.reserve(place.capacity);
  buffer.joined_at.reserve(place.joined_capacity);
  CHECK_EQ(buffer.segment.capacity(), place.capacity);
  CHECK_EQ(buffer.joined_at.capacity(), place.joined_capacity);
  buffer.joined_at.push_back(static_cast<uint16_t>(buffer.segment.size()));
  buffer.segment.append(data);
  buffer.held += place.charge;
  node.key() = offset + data.size();
  return frames_.insert(next, std::move(node));
}

QuicStreamOffset QuicStreamSequencer::JoinRun(Frames::iterator buffer, QuicByteCount added,
                                              bool joined) {
  held_behind_gap_ += added;
  FrameData& data = buffer->second;
  // The run that ends where the new bytes begin, and the one that begins where they end. A buffer
  // that grew was the last of its run.
  FrameData* head = &data;
  QuicStreamOffset run_begin = data.offset;
  QuicByteCount run_held = added;
  if (joined) {
    run_begin = data.run_begin;
    head = &frames_.upper_bound(run_begin)->second;
    run_held += head->run_held;
  } else if (const auto before = frames_.find(data.offset); before != frames_.end()) {
    run_begin = before->second.run_begin;
    head = &frames_.upper_bound(run_begin)->second;
    run_held += head->run_held;
  }
  QuicStreamOffset run_end = buffer->first;
  FrameData* tail = &data;
  if (const std::optional<Run> after = RunStartingAt(buffer->first)) {
    run_end = after->end;
    run_held += after->held;
    tail = &frames_.find(after->end)->second;
  }
  head->run_end = run_end;
  head->run_held = run_held;
  tail->run_begin = run_begin;
  return run_begin;
}

std::optional<QuicStreamSequencer::Run> QuicStreamSequencer::RunStartingAt(
    QuicStreamOffset offset) const {
  if (offset < readable_end_ || frames_.empty() || offset >= frames_.rbegin()->first) {
    return std::nullopt;
  }
  const auto next = frames_.upper_bound(offset);
  if (next->second.offset != offset) return std::nullopt;
  return Run{.end = next->second.run_end, .held = next->second.run_held};
}

QuicByteCount QuicStreamSequencer::DropBufferedFrames() {
  const QuicByteCount held = BytesHeld();
  frames_.clear();
  readable_end_ = num_bytes_consumed_;
  num_bytes_buffered_ = 0;
  held_behind_gap_ = 0;
  return held;
}

uint64_t QuicStreamSequencer::ReleaseEarlyCredit() {
  uint64_t held = 0;
  for (auto& [end, frame] : frames_) {
    if (std::exchange(frame.credited_early, false)) held += frame.held;
  }
  return held;
}

void QuicStreamSequencer::CloseStreamAtOffset(QuicStreamOffset offset) {
  if (ConflictsWithFinalOffset(close_offset_, offset)) {
    stream_->Reset(QUIC_MULTIPLE_TERMINATION_OFFSETS);
    return;
  }
  close_offset_ = offset;
  MaybeCloseStream();
}

bool QuicStreamSequencer::MaybeCloseStream() {
  if (blocked_ || !IsClosed()) return false;
  VLOG(1) << "Passing up termination, as we've processed " << num_bytes_consumed_ << " of "
          << close_offset_ << " bytes.";
  stream_->OnDataAvailable();
  return true;
}

int QuicStreamSequencer::GetReadableRegions(iovec* iov, size_t iov_len) const {
  CHECK(!blocked_);
  size_t filled = 0;
  for (const auto& [end, frame] : frames_) {
    if (filled == iov_len || end > readable_end_) break;
    const std::string_view data = frame.unread();
    iov[filled++] = {const_cast<char*>(data.data()), data.size()};
  }
  return static_cast<int>(filled);
}

int QuicStreamSequencer::Readv(const iovec* iov, size_t iov_len) {
  CHECK(!blocked_);
  ScatterWriter out(iov, iov_len);
  while (!out.full() && HasBytesToRead()) {
    const size_t copied = out.Append(frames_.begin()->second.unread());
    if (copied > 0) ConsumeFromFirstFrame(copied);
  }
  return out.total();
}

int QuicStreamSequencer::Copyv(const iovec* iov, size_t iov_len) const {
  CHECK(!blocked_);
  ScatterWriter out(iov, iov_len);
  for (const auto& [end, frame] : frames_) {
    if (out.full() || end > readable_end_) break;
    out.Append(frame.unread());
  }
  return out.total();
}

void QuicStreamSequencer::MarkConsumed(size_t num_bytes) {
  CHECK(!blocked_);
  const QuicStreamOffset target = num_bytes_consumed_ + num_bytes;
  while (!frames_.empty() && num_bytes_consumed_ < target) {
    const FrameData& first = frames_.begin()->second;
    if (!HasBytesToRead()) {
      LOG(ERROR) << "Invalid argument to MarkConsumed. "
                 << " num_bytes_consumed_: " << num_bytes_consumed_ << " end_offset: " << target
                 << " offset: " << first.offset << " length: " << first.unread().size();
      stream_->Reset(QUIC_ERROR_PROCESSING_STREAM);
      return;
    }
    ConsumeFromFirstFrame(std::min<size_t>(first.unread().size(), target - num_bytes_consumed_));
  }
}

void QuicStreamSequencer::ConsumeFromFirstFrame(size_t num_bytes) {
  auto& [end, first] = *frames_.begin();
  first.offset += num_bytes;
  first.bytes_read += num_bytes;
  const bool credited_early = first.credited_early;
  if (first.offset == end) {
    const QuicByteCount held = first.held;
    first.credited_early = false;
    SpareNode() = frames_.extract(frames_.begin());
    stream_->ReleaseHeldFrame(held);
    if (credited_early) stream_->ReleaseEarlyCredit(held);
  }
  // Last, because a window update can fail, close the stream and so bring the reader back here.
  RecordBytesConsumed(num_bytes, credited_early);
}

void QuicStreamSequencer::RecordBytesConsumed(size_t num_bytes, bool credited_early) {
  num_bytes_consumed_ += num_bytes;
  num_bytes_buffered_ -= num_bytes;
  stream_->AddBytesConsumed(num_bytes, credited_early);
}

void QuicStreamSequencer::SetUnblocked() {
  blocked_ = false;
  if (IsClosed() || HasBytesToRead()) stream_->OnDataAvailable();
}

std::string QuicStreamSequencer::Describe(const QuicStreamFrame& frame) const {
  std::ostringstream text;
  text << " stream id " << stream_->id() << " frame offset " << frame.offset
       << " frame data length " << frame.data.size()
       << " num_bytes_consumed_ :  " << num_bytes_consumed_;
  return text.str();
}

}  // namespace net
