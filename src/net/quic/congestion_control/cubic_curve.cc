#include "net/quic/congestion_control/cubic_curve.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/logging.h"
#include "net/quic/quic_clock.h"

namespace net {
namespace {

// The curve is 0.4 t^3 packets, in fixed point: 410/1024 for 0.4, and time in 1/1024 s.
constexpr int kTimeScale = 10;
constexpr int kCubeScale = 40;
constexpr int kCubeCongestionWindowScale = 410;
constexpr uint64_t kCubeFactor = (uint64_t{1} << kCubeScale) / kCubeCongestionWindowScale;
// This far past the origin (48 days) the window has saturated, while the cube still fits 128 bits.
constexpr int64_t kLowestOffset = -(int64_t{1} << 32);

constexpr float kBeta = 0.7f;
constexpr float kBetaLastMax = 0.85f;

uint64_t ScaleWindow(uint64_t window, float factor) {
  return static_cast<uint64_t>(static_cast<float>(window) * factor);
}

}  // namespace

float CubicCurve::Beta() const {
  return (static_cast<float>(num_connections_ - 1) + kBeta) / static_cast<float>(num_connections_);
}

float CubicCurve::Alpha() const {
  const float beta = Beta();
  return static_cast<float>(3 * num_connections_ * num_connections_) * (1 - beta) / (1 + beta);
}

uint64_t CubicCurve::CongestionWindowAfterPacketLoss(uint64_t window) {
  // A loss below the old maximum suggests a new flow on the path: aim lower, to leave it room.
  state_.last_max_window =
      window < state_.last_max_window ? ScaleWindow(window, kBetaLastMax) : window;
  state_.epoch = QuicTime::Zero();
  return ScaleWindow(window, Beta());
}

bool CubicCurve::AdvanceTarget(uint64_t acked, uint64_t window, QuicTime::Delta min_rtt) {
  state_.acked_count += acked;
  const QuicTime now = clock_->ApproximateNow();
  if (window == state_.last_window && now - state_.last_update_time <= MaxCubicTimeInterval()) {
    return false;
  }
  state_.last_window = window;
  state_.last_update_time = now;
  if (!state_.epoch.IsInitialized()) StartEpoch(now, acked, window);
  state_.last_target_window = WindowAt(now + min_rtt - state_.epoch);
  return true;
}

uint64_t CubicCurve::TargetWindow() const {
  return std::max(state_.last_target_window, state_.estimated_tcp_window);
}

void CubicCurve::StartEpoch(QuicTime now, uint64_t acked, uint64_t window) {
  VLOG(1) << "Start of epoch";
  state_.epoch = now;
  state_.acked_count = acked;
  state_.estimated_tcp_window = window;
  state_.origin_point_window = std::max(window, state_.last_max_window);
  const uint64_t cube = kCubeFactor / segment_size_ * (state_.origin_point_window - window);
  state_.time_to_origin_point = static_cast<uint32_t>(std::cbrt(static_cast<double>(cube)));
}

uint64_t CubicCurve::WindowAt(QuicTime::Delta since_epoch) const {
  const uint64_t elapsed =
      (static_cast<uint64_t>(since_epoch.ToMicroseconds()) << kTimeScale) / kNumMicrosPerSecond;
  // 64 bits would overflow once the epoch is 275 s old.
  const __int128 offset =
      std::max(kLowestOffset, state_.time_to_origin_point - static_cast<int64_t>(elapsed));
  const __int128 below_origin =
      (kCubeCongestionWindowScale * offset * offset * offset >> kCubeScale) * segment_size_;
  return static_cast<uint64_t>(std::clamp<__int128>(state_.origin_point_window - below_origin, 0,
                                                    std::numeric_limits<uint64_t>::max()));
}

}  // namespace net
