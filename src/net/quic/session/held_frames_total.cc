#include "net/quic/session/held_frames_total.h"

#include <algorithm>

#include "net/quic/session/quic_flow_controller.h"

namespace net {
namespace {

// Trivially destructible, so that it outlives every session.
constinit HeldFramesTotal g_shared_total;

}  // namespace

HeldFramesTotal& HeldFramesTotal::Shared() { return g_shared_total; }

QuicByteCount HeldFramesTotal::EvenShare() const {
  return limit() / std::max<size_t>(1, sessions());
}

bool HeldFramesTotal::Admits(QuicByteCount own, QuicByteCount bytes, QuicByteCount most) const {
  const QuicByteCount after = QuicFlowController::Raised(held(), bytes);
  if (after <= limit()) return true;
  const QuicByteCount own_after = QuicFlowController::Raised(own, bytes);
  // Others' frames never close a connection that holds next to nothing, nor stop a new one's
  // handshake: the frames that it needs to go on are read as they arrive.
  if (own_after <= kLeastRoom) return true;
  // A session made while fewer shared the total keeps the larger share of its time, so the shares
  // of sessions made one after another would add up past the limit again: twice it is the ceiling.
  if (after > QuicFlowController::Raised(limit(), limit())) return false;
  return own_after <= std::min(EvenShare(), most);
}

}  // namespace net
