#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "net/quic/connection/quic_packet_creator.h"
#include "net/quic/quic_protocol.h"
#include "net/quic/quic_time.h"
#include "net/quic/recovery/quic_ack_notifier.h"

namespace net {

// Decides when frames become packets: it holds back what the delegate does not allow yet, fills
// acks just in time, bundles frames while in batch mode and runs the FEC policy. Owned by the
// connection, which is its delegate; protocol thread only.
class QuicPacketGenerator {
 public:
  class DelegateInterface {
   public:
    virtual ~DelegateInterface() = default;

    virtual bool ShouldGeneratePacket(HasRetransmittableData retransmittable,
                                      IsHandshake handshake) = 0;
    virtual void PopulateAckFrame(QuicAckFrame* ack) = 0;
    // False to send no STOP_WAITING frame.
    virtual bool PopulateStopWaitingFrame(QuicStopWaitingFrame* stop_waiting) = 0;
    // The packet's bytes are valid only during the call.
    virtual void OnSerializedPacket(SerializedPacket packet) = 0;
    virtual void CloseConnection(QuicErrorCode error, bool from_peer) = 0;
    // A group was dropped without its FEC packet.
    virtual void OnResetFecGroup() = 0;
  };

  QuicPacketGenerator(QuicConnectionId connection_id, QuicFramer* framer, QuicRandom* random,
                      DelegateInterface* delegate);
  virtual ~QuicPacketGenerator();

  // In batch mode a packet with room left stays open for more frames.
  void StartBatchOperations() { batch_mode_ = true; }
  void FinishBatchOperations();
  bool InBatchMode() const { return batch_mode_; }
  // Sends everything, without asking the delegate.
  void FlushAllQueuedFrames();

  // Whether anything waits here, or, for the second, also in the open packet.
  bool HasPendingFrames() const {
    return should_send_ack_ || should_send_stop_waiting_ || !queued_control_frames_.empty();
  }
  bool HasQueuedFrames() const { return packet_creator_.HasPendingFrames() || HasPendingFrames(); }

  // The ack waits until it may be sent; the STOP_WAITING frame goes now or not at all.
  void SetShouldSendAck(bool also_send_stop_waiting);
  // Control frames that had to wait leave newest first.
  void AddControlFrame(OwnedQuicFrame frame);
  // Sends as much as the delegate allows. Data of the handshake stream, and a datagram, go in
  // padded packets of their own. `ack_delegate` may be null.
  QuicConsumedData ConsumeData(QuicStreamId id, const QuicIOVector& iov, QuicStreamOffset offset,
                               bool fin, FecProtection fec_protection,
                               QuicAckNotifier::DelegateInterface* ack_delegate,
                               bool carry_datagram);
  void GenerateMtuDiscoveryPacket(QuicByteCount target_mtu,
                                  QuicAckNotifier::DelegateInterface* ack_delegate);

  // Without `force` the length waits for the end of the open packet and FEC group.
  void SetMaxPacketLength(QuicByteCount length, bool force);
  // The length wanted, and the one in force.
  QuicByteCount GetMaxPacketLength() const { return max_packet_length_; }
  QuicByteCount GetCurrentMaxPacketLength() const { return packet_creator_.max_packet_length(); }
  // Rounds up to a length that the header can express.
  void SetConnectionIdLength(uint32_t length);

  // Forward error correction.

  void OnCongestionWindowChange(QuicPacketCount max_packets_in_flight);
  void OnRttChange(QuicTime::Delta rtt);
  // Infinite unless the packet is the first of the open group.
  QuicTime::Delta GetFecTimeout(QuicPacketNumber packet_number) const;
  void OnFecTimeout();
  void set_fec_send_policy(FecSendPolicy policy) { fec_send_policy_ = policy; }
  void set_rtt_multiplier_for_fec_timeout(float multiplier) {
    rtt_multiplier_for_fec_timeout_ = multiplier;
  }

  // Passed on to the creator.

  void StopSendingVersion() { packet_creator_.StopSendingVersion(); }
  QuicPacketNumber packet_number() const { return packet_creator_.packet_number(); }
  // The open packet is dropped; frames that still wait here stay.
  void packet_number_reset(QuicPacketNumber packet_number);
  void UpdateSequenceNumberLength(QuicPacketNumber least_packet_awaited_by_peer,
                                  QuicPacketCount max_packets_in_flight) {
    packet_creator_.UpdatePacketNumberLength(least_packet_awaited_by_peer, max_packets_in_flight);
  }
  void set_encryption_level(EncryptionLevel level) { packet_creator_.set_encryption_level(level); }
  void SetEncrypter(EncryptionLevel level, std::unique_ptr<QuicEncrypter> encrypter);
  SerializedPacket ReserializeAllFrames(const RetransmittableFrames& frames,
                                        QuicPacketNumberLength original_length, char* buffer,
                                        size_t buffer_length) {
    return packet_creator_.ReserializeAllFrames(frames, original_length, buffer, buffer_length);
  }
  QuicEncryptedPacket SerializeVersionNegotiationPacket(const QuicVersionVector& versions) const {
    return packet_creator_.SerializeVersionNegotiationPacket(versions);
  }

 private:
  // Where these three return false, the connection was closed and all frames were dropped.
  bool SendQueuedFrames(bool flush, bool is_fec_timeout);
  bool SerializeAndSendPacket();
  bool PrepareForStreamData(QuicStreamId id, QuicStreamOffset offset, IsHandshake handshake,
                            FecProtection fec_protection);

  bool CanSendWithNextPendingFrameAddition() const;
  // These return whether the frame fit into the open packet.
  bool AddNextPendingFrame();
  bool AddPendingAck();
  bool AddPendingStopWaiting();
  bool AddStreamFrame(const QuicStreamFrame& frame, std::unique_ptr<char[]> buffer,
                      IsHandshake handshake);

  void ForgetOpenPacket();
  void FailToSerialize();

  void MaybeStartFecProtection();
  bool ShouldSendFecPacket(bool force) const;
  void MaybeSendFecPacketAndCloseGroup(bool force, bool is_fec_timeout);

  DelegateInterface* const delegate_;
  const QuicConnectionId connection_id_;
  QuicPacketCreator packet_creator_;
  QuicByteCount max_packet_length_ = kDefaultMaxPacketSize;
  bool batch_mode_ = false;

  // Waiting for a packet.
  std::vector<OwnedQuicFrame> queued_control_frames_;
  bool should_send_ack_ = false;
  bool should_send_stop_waiting_ = false;

  // Part of the open packet. While a flag is set the creator refers to the frame.
  QuicAckFrame pending_ack_frame_;
  QuicStopWaitingFrame pending_stop_waiting_frame_;
  bool ack_queued_ = false;
  bool stop_waiting_queued_ = false;
  std::vector<std::shared_ptr<QuicAckNotifier>> ack_notifiers_;

  // True while a write that must be protected is unfinished.
  bool should_fec_protect_ = false;
  FecSendPolicy fec_send_policy_ = FEC_ANY_TRIGGER;
  QuicTime::Delta fec_timeout_ = QuicTime::Delta::Zero();
  float rtt_multiplier_for_fec_timeout_;
};

}  // namespace net
