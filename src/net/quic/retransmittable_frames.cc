/*
 * Stores copies of a packet's frames apart from the list of those still to be sent again. AddFrame
 * fills both, while removal for a stream edits only the list, so frames handed out earlier stay
 * valid.
 */
#include "net/quic/retransmittable_frames.h"

#include <algorithm>
#include <utility>

namespace net {
namespace {

bool IsFrameOfStream(const QuicFrame& frame, QuicStreamId stream_id) {
  return frame.type == STREAM_FRAME && frame.stream_frame->stream_id == stream_id;
}

}  // namespace

RetransmittableFrames::RetransmittableFrames(EncryptionLevel level) : encryption_level_(level) {}

RetransmittableFrames::~RetransmittableFrames() = default;

QuicFrame RetransmittableFrames::AddFrame(const QuicFrame& frame, std::unique_ptr<char[]> buffer) {
  if (IsFrameOfStream(frame, kCryptoStreamId)) has_crypto_handshake_ = IS_HANDSHAKE;
  const QuicFrame stored = Store(frame, std::move(buffer));
  List(stored);
  return stored;
}

QuicFrame RetransmittableFrames::Store(const QuicFrame& frame, std::unique_ptr<char[]> buffer) {
  // The flag is never cleared, so the inline frame is not overwritten while a returned frame
  // points to it.
  if (frame.type == STREAM_FRAME && !inline_frame_used_) {
    inline_frame_used_ = true;
    inline_frame_ = frame.stream_frame->Duplicate();
    inline_buffer_ = std::move(buffer);
    return QuicFrame(&inline_frame_);
  }
  // List nodes do not move when more are added, so the result keeps referring to its copy.
  return AsFrame(
      other_frames_.emplace_front(StoredFrame{CopyFrame(frame), std::move(buffer)}).frame);
}

void RetransmittableFrames::List(const QuicFrame& frame) {
  if (frames().empty()) {
    first_frame_ = frame;
  } else if (frames_.empty()) {
    // The second frame moves the first into the vector and clears first_frame_, which makes
    // frames() switch to the vector.
    frames_ = {std::exchange(first_frame_, {}), frame};
  } else {
    frames_.push_back(frame);
  }
}

void RetransmittableFrames::RemoveFramesForStream(QuicStreamId stream_id) {
  if (IsFrameOfStream(first_frame_, stream_id)) first_frame_ = {};
  std::erase_if(frames_, [&](const QuicFrame& frame) { return IsFrameOfStream(frame, stream_id); });
}

bool RetransmittableFrames::HasFramesForStream(QuicStreamId stream_id) const {
  return std::ranges::any_of(
      frames(), [&](const QuicFrame& frame) { return IsFrameOfStream(frame, stream_id); });
}

}  // namespace net
