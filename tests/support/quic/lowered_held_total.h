#pragma once

#include <gtest/gtest.h>

#include <cstddef>

#include "net/quic/quic_protocol.h"
#include "net/quic/session/held_frames_total.h"
#include "net/quic/session/quic_stream_sequencer.h"

namespace test {

// The process's total on buffered frames, lowered for one story: as it was again when the story
// ends, also at a failed assertion, and with nothing left in it once the story's sessions are gone.
class LoweredHeldTotal {
 public:
  LoweredHeldTotal() : saved_(total_.limit()) {}
  // Lowered to `limit` at once, from a total that no session shares or fills yet.
  explicit LoweredHeldTotal(net::QuicByteCount limit) : LoweredHeldTotal() {
    EXPECT_EQ(total_.held(), 0u) << "the story begins with frames held";
    EXPECT_EQ(total_.sessions(), 0u) << "the story begins with sessions that share the total";
    total_.set_limit(limit);
  }
  LoweredHeldTotal(const LoweredHeldTotal&) = delete;
  LoweredHeldTotal& operator=(const LoweredHeldTotal&) = delete;
  ~LoweredHeldTotal() {
    total_.set_limit(saved_);
    EXPECT_EQ(total_.held(), 0u);
  }
  net::HeldFramesTotal* operator->() const { return &total_; }
  // Room for `frames` more one-byte frames than the total holds now.
  void RoomFor(size_t frames) const { total_.set_limit(total_.held() + frames * kOneByteFrame); }

  static inline const net::QuicByteCount kOneByteFrame = net::QuicStreamSequencer::HeldSize(1);

 private:
  net::HeldFramesTotal& total_ = net::HeldFramesTotal::Shared();
  const net::QuicByteCount saved_;
};

}  // namespace test
