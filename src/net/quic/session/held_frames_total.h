#pragma once

#include <atomic>
#include <cstdint>
#include <limits>

#include "net/quic/quic_protocol.h"
#include "net/quic/session/quic_stream_sequencer.h"

namespace net {

// Whether a frame may be buffered, or which bound refuses it (QuicSession::RoomForFrame).
enum class HeldFrameRoom : uint8_t { kRoom, kPastConnectionBound, kPastProcessTotal };

// What the buffered frames of all the process's sessions hold that they did not credit early to
// their connections' windows, each by what it really costs, with the charges of their finished
// streams: the sum, over the sessions, of what each holds less what it credited early (which
// FetchAheadBudget bounds for the process). Each session is bounded by its own limit
// (QuicSession::HeldFramesLimit); this bounds them together, so that many connections that each
// stay within their own bound cannot make the process hold without end. Past the limit a session is
// refused only beyond its even share of it, so that while others fill the total, a connection that
// holds no more than its part is never refused. Only sessions whose peers proved their keys share
// it: a session made from a stranger's forged first packet does not dilute the share of those that
// did, and past the limit it is held to a handshake's room. One for the process; any thread.
class HeldFramesTotal {
 public:
  // The same figure as the sockets' receive total: what the frames hold is the stage before what
  // the sockets hold, and each stage has one total of that size.
  static constexpr QuicByteCount kDefaultLimit = 100 << 20;
  // What a session that holds no more may always hold, also at twice the limit: a frame that fills
  // a packet, which is all that a handshake message, or a frame that its reader reads at once,
  // holds. Beyond twice the limit the sessions together hold at most this more each.
  static constexpr QuicByteCount kLeastRoom = QuicStreamSequencer::HeldSize(kDefaultMaxPacketSize);

  static HeldFramesTotal& Shared();

  void set_limit(QuicByteCount limit) { limit_.store(limit, std::memory_order_relaxed); }
  QuicByteCount limit() const { return limit_.load(std::memory_order_relaxed); }
  // A frame is charged before it may take early credit, and its credit may be given back before
  // its charge, so another thread may see the sum of the moment below zero.
  QuicByteCount held() const {
    const int64_t held = held_.load(std::memory_order_relaxed);
    return held > 0 ? static_cast<QuicByteCount>(held) : 0;
  }
  size_t sessions() const { return sessions_.load(std::memory_order_relaxed); }

  // A session counts among those that share the total from its confirmed handshake to its end.
  void Join() { sessions_.fetch_add(1, std::memory_order_relaxed); }
  void Leave() { sessions_.fetch_sub(1, std::memory_order_relaxed); }

  void Add(QuicByteCount bytes) {
    held_.fetch_add(static_cast<int64_t>(bytes), std::memory_order_relaxed);
  }
  void Give(QuicByteCount bytes) {
    held_.fetch_sub(static_cast<int64_t>(bytes), std::memory_order_relaxed);
  }

  // Whether a session whose frames hold `own` may hold `bytes` more: while the total has room for
  // them, or while the session stays within its even share, and no more than `most` (a handshake's
  // room for one that does not share the total), and the total within twice the limit (the shares
  // of sessions made one after another add up past the limit again, since none gives back what it
  // took while fewer shared it), or while it stays within kLeastRoom.
  bool Admits(QuicByteCount own, QuicByteCount bytes,
              QuicByteCount most = std::numeric_limits<QuicByteCount>::max()) const;
  // The even share of each session that shares the total now.
  QuicByteCount EvenShare() const;

 private:
  std::atomic<QuicByteCount> limit_{kDefaultLimit};
  std::atomic<int64_t> held_{0};
  std::atomic<size_t> sessions_{0};
};

}  // namespace net
