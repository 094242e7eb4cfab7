#include "net/quic/session/quic_stream_sequencer.h"

#include <algorithm>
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
  // Closes the connection past the session's bound on what buffered frames hold.
  if (!stream_->HoldFrame(HeldSize(frame.data.size()))) return;
  FrameData& buffered = Buffer(frame.offset, frame.data);
  if (blocked_) return;
  // Flagged first: the credit may close the stream, which gives back what its frames took.
  if (stream_->TakeEarlyCredit(HeldBy(buffered))) {
    buffered.credited_early = true;
    stream_->AddConnectionBytesConsumed(frame.data.size());
  }
  stream_->OnDataAvailable();
}

QuicByteCount QuicStreamSequencer::BytesHeld() const {
  QuicByteCount held = 0;
  for (const auto& [end, frame] : frames_) held += HeldBy(frame);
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
  const auto next = frames_.upper_bound(offset);
  return BufferedRange{.begin = next->second.offset, .end = next->first};
}

bool QuicStreamSequencer::Admit(const QuicStreamFrame& frame) {
  switch (FitOf(*this, num_bytes_consumed_, frame.offset, frame.data.size(), frame.fin)) {
    case Fit::kNew:
      return true;
    case Fit::kDuplicate:
      ++num_duplicate_frames_received_;
      LOG_IF(INFO, WITHIN_LOG_RATE())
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

QuicStreamSequencer::FrameData& QuicStreamSequencer::Buffer(QuicStreamOffset offset,
                                                            std::string_view data) {
  const QuicStreamOffset end = offset + data.size();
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
  auto frame = reuse ? frames_.insert(next, std::move(spare)) : frames_.try_emplace(next, end);
  frame->second.offset = offset;
  frame->second.segment.assign(data);
  frame->second.bytes_read = 0;
  frame->second.credited_early = false;
  num_bytes_buffered_ += data.size();
  if (offset > readable_end_) {
    JoinRun(frame);
    return frame->second;
  }

  // The runs that this frame joins to the readable data waited behind a gap.
  const Joined joined = Join(*this, end);
  readable_end_ = joined.readable_end;
  held_behind_gap_ -= joined.released;
  return frame->second;
}

void QuicStreamSequencer::JoinRun(Frames::iterator frame) {
  FrameData& data = frame->second;
  const QuicByteCount held = HeldBy(data);
  held_behind_gap_ += held;
  // The run that ends where this frame begins, and the one that begins where it ends.
  FrameData* head = &data;
  QuicStreamOffset run_begin = data.offset;
  if (const auto before = frames_.find(data.offset); before != frames_.end()) {
    run_begin = before->second.run_begin;
    head = &frames_.upper_bound(run_begin)->second;
  }
  QuicStreamOffset run_end = frame->first;
  QuicByteCount run_held = (head == &data ? 0 : head->run_held) + held;
  FrameData* tail = &data;
  if (const std::optional<Run> after = RunStartingAt(frame->first)) {
    run_end = after->end;
    run_held += after->held;
    tail = &frames_.find(after->end)->second;
  }
  head->run_end = run_end;
  head->run_held = run_held;
  tail->run_begin = run_begin;
}

std::optional<QuicStreamSequencer::Run> QuicStreamSequencer::RunStartingAt(
    QuicStreamOffset offset) const {
  const std::optional<BufferedRange> next = FirstEndingAfter(offset);
  if (!next || next->begin != offset || offset < readable_end_) return std::nullopt;
  const FrameData& head = frames_.find(next->end)->second;
  return Run{.end = head.run_end, .held = head.run_held};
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
    if (std::exchange(frame.credited_early, false)) held += HeldBy(frame);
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
    const QuicByteCount held = HeldBy(first);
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
