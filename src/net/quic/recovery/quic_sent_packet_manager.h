#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "net/quic/congestion_control/cached_network_parameters.h"
#include "net/quic/congestion_control/loss_detection_interface.h"
#include "net/quic/congestion_control/quic_sustained_bandwidth_recorder.h"
#include "net/quic/congestion_control/rtt_stats.h"
#include "net/quic/congestion_control/send_algorithm_interface.h"
#include "net/quic/quic_bandwidth.h"
#include "net/quic/quic_protocol.h"
#include "net/quic/quic_time.h"
#include "net/quic/recovery/ack_notifier_manager.h"
#include "net/quic/recovery/pending_retransmission_queue.h"
#include "net/quic/recovery/quic_unacked_packet_map.h"

namespace net {

class QuicClock;
class QuicConfig;
struct QuicConnectionStats;

// The sending side of loss recovery: records sent packets, settles them from acks, queues what must
// be sent again, runs the retransmission timer and drives congestion control. Owned by the
// connection; its protocol thread only.
class QuicSentPacketManager {
 public:
  class NetworkChangeVisitor {
   public:
    virtual ~NetworkChangeVisitor() = default;

    // Called whenever the value may have changed.
    virtual void OnCongestionWindowChange() = 0;
    virtual void OnRttChange() = 0;
  };

  struct PendingRetransmission {
    uint64_t packet_number;
    TransmissionType transmission_type;
    // Still owned by the manager, and gone once the data is acknowledged or cancelled.
    const RetransmittableFrames& retransmittable_frames;
    QuicPacketNumberLength packet_number_length;
  };

  // What the one retransmission alarm is for at present.
  enum RetransmissionTimeoutMode {
    RTO_MODE = 0,
    TLP_MODE = 1,
    HANDSHAKE_MODE = 2,
    LOSS_MODE = 3,
  };

  QuicSentPacketManager(Perspective perspective, const QuicClock* clock, QuicConnectionStats* stats,
                        CongestionControlType congestion_control_type, LossDetectionType loss_type,
                        bool is_secure);
  QuicSentPacketManager(const QuicSentPacketManager&) = delete;
  QuicSentPacketManager& operator=(const QuicSentPacketManager&) = delete;
  virtual ~QuicSentPacketManager();

  // Configuration.

  void set_network_change_visitor(NetworkChangeVisitor* visitor);
  virtual void SetFromConfig(const QuicConfig& config);
  void ResumeConnectionState(const CachedNetworkParameters& cached, bool max_bandwidth_resumption);
  void SetNumOpenStreams(size_t num_streams);
  void SetHandshakeConfirmed() { handshake_confirmed_ = true; }
  // Abandons whatever was sent; `packet_number` is the next one to be sent.
  void reset_least_unacked_number(uint64_t packet_number);

  // Sending.

  // Files the packet's ack notifiers.
  void OnSerializedPacket(const SerializedPacket& packet) {
    ack_notifier_manager_.OnSerializedPacket(packet);
  }
  // Takes the packet's frames and returns whether it is in flight. `original_packet_number` is the
  // pending retransmission that it replaces, or 0.
  virtual bool OnPacketSent(SerializedPacket* packet, uint64_t original_packet_number,
                            QuicTime sent_time, uint64_t bytes, TransmissionType transmission_type,
                            HasRetransmittableData has_retransmittable_data);
  // Zero to send now; infinite to wait for an ack.
  virtual QuicTime::Delta TimeUntilSend(QuicTime now, HasRetransmittableData retransmittable);
  bool HasPendingRetransmissions() const { return !pending_retransmissions_.empty(); }
  // Handshake packets come first. The packet stays queued until OnPacketSent() replaces it.
  PendingRetransmission NextPendingRetransmission() const;
  QuicTime::Delta DelayedAckTime() const;
  QuicTime::Delta DelayedL2AckTime() const;

  // Acknowledgements and changes to the queue.

  // The ack must have been validated: its largest observed packet was sent and does not go back.
  void OnIncomingAck(const QuicAckFrame& ack, QuicTime receive_time, QuicConnectionId connection_id,
                     int layer);
  // Takes ALL_UNACKED_RETRANSMISSION or ALL_INITIAL_RETRANSMISSION.
  void RetransmitUnackedPackets(TransmissionType retransmission_type);
  // Gives up the packets sent at ENCRYPTION_NONE, without counting them as lost.
  void NeuterUnencryptedPackets();
  void CancelRetransmissionsForStream(QuicStreamId stream_id);
  bool HasUnackedFromStream(QuicStreamId stream_id) const {
    return unacked_packets_.HasRetransmissionsFromStream(stream_id);
  }

  // The retransmission timer.

  // When the alarm must fire; zero when none is wanted.
  QuicTime GetRetransmissionTime() const;
  // These two need packets in flight.
  RetransmissionTimeoutMode GetRetransmissionMode() const;
  virtual void OnRetransmissionTimeout();
  // After a time-out and a write pass: queues old data if no new data went out as the probe.
  bool MaybeRetransmitTailLossProbe();
  QuicTime::Delta GetCryptoRetransmissionDelay() const;
  QuicTime::Delta GetTailLossProbeDelay() const;
  QuicTime::Delta GetRetransmissionDelay() const;

  // Queries.

  bool IsUnacked(uint64_t packet_number) const { return unacked_packets_.IsUnacked(packet_number); }
  // Needs a packet that is unacked.
  bool HasRetransmittableFrames(uint64_t packet_number) const {
    return unacked_packets_.HasRetransmittableFrames(packet_number);
  }
  bool HasUnackedPackets() const { return unacked_packets_.HasUnackedPackets(); }
  bool HasInFlightPackets() const { return unacked_packets_.HasInFlightPackets(); }
  uint64_t bytes_in_flight() const { return unacked_packets_.bytes_in_flight(); }
  uint64_t GetLeastUnacked() const { return unacked_packets_.GetLeastUnacked(); }
  uint64_t largest_observed() const { return unacked_packets_.largest_observed(); }
  uint64_t largest_sent_packet() const { return unacked_packets_.largest_sent_packet(); }
  uint64_t least_packet_awaited_by_peer() const { return least_packet_awaited_by_peer_; }
  const RttStats* GetRttStats() const { return &rtt_stats_; }
  const QuicSustainedBandwidthRecorder& SustainedBandwidthRecorder() const {
    return sustained_bandwidth_recorder_;
  }
  QuicBandwidth BandwidthEstimate() const { return send_algorithm_->BandwidthEstimate(); }
  uint64_t GetCongestionWindowInBytes() const { return send_algorithm_->GetCongestionWindow(); }
  uint64_t GetCongestionWindowInTcpMss() const;
  uint64_t GetSlowStartThresholdInTcpMss() const;
  uint64_t EstimateMaxPacketsInFlight(uint64_t max_packet_length) const {
    return GetCongestionWindowInBytes() / max_packet_length;
  }

 private:
  void CreateSendAlgorithm(CongestionControlType type);
  void SetInitialRtt(int64_t rtt_us);
  void ApplyInitialRtt(const QuicConfig& config);
  void ChooseSendAlgorithm(const QuicConfig& config);
  void EnablePacing();
  void ApplyClientOptions(const QuicConfig& config);
  void ApplyPeerReceiveBuffer(uint64_t bytes);

  void UpdatePacketInformationReceivedByPeer(const QuicAckFrame& ack);
  bool MaybeUpdateRTT(const QuicAckFrame& ack, QuicTime receive_time,
                      QuicConnectionId connection_id, int layer);
  void HandleAckForSentPackets(const QuicAckFrame& ack);
  void MarkPacketHandled(uint64_t packet_number, QuicTime::Delta delta_largest_observed);
  void MarkPacketRevived(uint64_t packet_number, QuicTime::Delta delta_largest_observed);
  uint64_t NewestTransmissionOf(uint64_t packet_number) const;
  void RecordSpuriousRetransmissions(const TransmissionList& transmissions, uint64_t acked);
  void InvokeLossDetection(QuicTime time);
  void MaybeInvokeCongestionEvent(bool rtt_updated, uint64_t bytes_in_flight);
  void EndRunOfTimeouts(uint64_t largest_observed);

  void MarkForRetransmission(uint64_t packet_number, TransmissionType transmission_type);
  void ReleaseUnusedTimerTransmissions();
  void RetransmitCryptoPackets();
  void RetransmitRtoPackets();

  const char* endpoint_label() const { return perspective_ == IS_SERVER ? "Server: " : "Client: "; }

  AckNotifierManager ack_notifier_manager_;
  QuicUnackedPacketMap unacked_packets_{&ack_notifier_manager_};
  PendingRetransmissionQueue pending_retransmissions_;
  const Perspective perspective_;
  const QuicClock* const clock_;
  QuicConnectionStats* const stats_;
  NetworkChangeVisitor* network_change_visitor_ = nullptr;
  const uint64_t initial_congestion_window_;
  RttStats rtt_stats_;
  std::unique_ptr<SendAlgorithmInterface> send_algorithm_;
  std::unique_ptr<LossDetectionInterface> loss_algorithm_;
  uint64_t receive_buffer_bytes_;
  uint64_t least_packet_awaited_by_peer_ = 1;

  // The first packet sent after the first of a run of RTOs.
  uint64_t first_rto_transmission_ = 0;
  // Time-outs of each kind since the last RTT sample.
  uint64_t consecutive_rto_count_ = 0;
  uint64_t consecutive_tlp_count_ = 0;
  uint64_t consecutive_crypto_retransmission_count_ = 0;
  // Packets that the timer lets out whatever the congestion window. No alarm is set meanwhile.
  uint64_t pending_timer_transmission_count_ = 0;
  uint64_t max_tail_loss_probes_ = 2;

  bool connection_emulation_ = false;
  bool enable_half_rtt_tail_loss_probe_ = false;
  bool using_pacing_ = false;
  bool use_new_rto_ = false;
  bool handshake_confirmed_ = false;

  // The congestion event being gathered; members so that their room is reused.
  SendAlgorithmInterface::CongestionVector packets_acked_;
  SendAlgorithmInterface::CongestionVector packets_lost_;

  QuicSustainedBandwidthRecorder sustained_bandwidth_recorder_;
};

}  // namespace net
