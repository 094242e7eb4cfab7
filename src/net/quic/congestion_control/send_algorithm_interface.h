#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "net/quic/congestion_control/cached_network_parameters.h"
#include "net/quic/quic_bandwidth.h"
#include "net/quic/quic_protocol.h"
#include "net/quic/quic_time.h"

namespace net {

class QuicClock;
class QuicConfig;
class RttStats;
struct QuicConnectionStats;

// In packets: the most that a resumption, or the peer's receive buffer, can make a window.
inline constexpr uint64_t kMaxCongestionWindow = 200;
// The peer's socket receive buffer, in bytes, until it says otherwise.
inline constexpr uint64_t kDefaultSocketReceiveBuffer = 524'288;
// The share of that buffer which a window may fill.
inline constexpr float kConservativeReceiveBufferFraction = 0.6f;

enum CongestionControlType : int32_t {
  kCubic = 0,
  kCubicBytes = 1,
  kReno = 2,
  kRenoBytes = 3,
  kBBR = 4,
};

// Decides when a connection may send. Owned by the sent packet manager; the connection's protocol
// thread only.
class SendAlgorithmInterface {
 public:
  // All that a sender needs to know of an acknowledged or lost packet.
  struct CongestionPacket {
    uint64_t packet_number;
    uint64_t bytes_sent;
  };
  using CongestionVector = std::vector<CongestionPacket>;

  // Null for a type that is not supported. The initial window is in packets.
  static std::unique_ptr<SendAlgorithmInterface> Create(const QuicClock* clock,
                                                        const RttStats* rtt_stats,
                                                        CongestionControlType type,
                                                        QuicConnectionStats* stats,
                                                        uint64_t initial_congestion_window);

  virtual ~SendAlgorithmInterface() = default;

  virtual void SetFromConfig(const QuicConfig& config, Perspective perspective) = 0;
  virtual void SetNumEmulatedConnections(int num_connections) = 0;
  virtual void SetMaxCongestionWindow(uint64_t bytes) = 0;

  // `bytes_in_flight` is the count from before the event.
  virtual void OnCongestionEvent(bool rtt_updated, uint64_t bytes_in_flight,
                                 const CongestionVector& acked_packets,
                                 const CongestionVector& lost_packets) = 0;

  // Returns whether the packet counts as in flight. `bytes_in_flight` does not include it.
  virtual bool OnPacketSent(QuicTime sent_time, uint64_t bytes_in_flight, uint64_t packet_number,
                            uint64_t bytes, HasRetransmittableData retransmittable) = 0;

  virtual void OnRetransmissionTimeout(bool packets_retransmitted) = 0;

  // Zero to send now; infinite to wait for an ack.
  virtual QuicTime::Delta TimeUntilSend(QuicTime now, uint64_t bytes_in_flight,
                                        HasRetransmittableData retransmittable) const = 0;

  virtual QuicBandwidth PacingRate() const = 0;
  // These two are zero until there is an RTT sample.
  virtual QuicBandwidth BandwidthEstimate() const = 0;
  virtual QuicTime::Delta RetransmissionDelay() const = 0;

  // The window and the threshold are in bytes.
  virtual uint64_t GetCongestionWindow() const = 0;
  virtual bool InSlowStart() const = 0;
  virtual bool InRecovery() const = 0;
  virtual uint64_t GetSlowStartThreshold() const = 0;
  virtual CongestionControlType GetCongestionControlType() const = 0;

  virtual void ResumeConnectionState(const CachedNetworkParameters& cached,
                                     bool max_bandwidth_resumption) = 0;
};

}  // namespace net
