#pragma once

#include <forward_list>
#include <memory>
#include <span>
#include <vector>

#include "net/quic/quic_frames.h"

namespace net {

// The frames of one sent packet that must be sent again if it is lost, with their stream data.
// Made by the packet creator and then owned by the unacknowledged packet map; connection's thread.
class RetransmittableFrames {
 public:
  explicit RetransmittableFrames(EncryptionLevel level);
  RetransmittableFrames(const RetransmittableFrames&) = delete;
  RetransmittableFrames& operator=(const RetransmittableFrames&) = delete;
  ~RetransmittableFrames();

  // Keeps a copy of the frame, so the caller's may live on the stack, and takes the buffer that
  // holds a stream frame's data. The result refers to the copy and is valid as long as this object.
  QuicFrame AddFrame(const QuicFrame& frame, std::unique_ptr<char[]> buffer = nullptr);

  void RemoveFramesForStream(QuicStreamId stream_id);
  bool HasFramesForStream(QuicStreamId stream_id) const;

  std::span<const QuicFrame> frames() const {
    if (first_frame_.type == NUM_FRAME_TYPES) return frames_;
    return {&first_frame_, 1};
  }
  EncryptionLevel encryption_level() const { return encryption_level_; }
  // Stays set when the handshake stream's frames are removed.
  IsHandshake HasCryptoHandshake() const { return has_crypto_handshake_; }
  bool needs_padding() const { return needs_padding_; }
  void set_needs_padding(bool needs_padding) { needs_padding_ = needs_padding; }

 private:
  struct StoredFrame {
    OwnedQuicFrame frame;
    std::unique_ptr<char[]> buffer;
  };

  QuicFrame Store(const QuicFrame& frame, std::unique_ptr<char[]> buffer);
  void List(const QuicFrame& frame);

  EncryptionLevel encryption_level_;
  IsHandshake has_crypto_handshake_ = NOT_HANDSHAKE;
  bool needs_padding_ = false;

  // Most packets hold a single stream frame, which is stored and listed without allocating.
  bool inline_frame_used_ = false;
  QuicStreamFrame inline_frame_;
  std::unique_ptr<char[]> inline_buffer_;
  std::forward_list<StoredFrame> other_frames_;

  QuicFrame first_frame_;  // Set while it is the only frame; from two on, frames_ lists them all.
  QuicFrames frames_;
};

}  // namespace net
