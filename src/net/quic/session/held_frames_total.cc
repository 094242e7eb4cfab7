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

bool HeldFramesTotal::Admits(QuicByteCount own, QuicByteCount bytes) const {
  if (QuicFlowController::Raised(held(), bytes) <= limit()) return true;
  return QuicFlowController::Raised(own, bytes) <= EvenShare();
}

}  // namespace net
