/*
 * Gathers acks, STOP_WAITING frames, control frames and stream data into the creator's open packet
 * and hands finished packets to the delegate. SendQueuedFrames drains what waits, and
 * SerializeAndSendPacket closes the open packet, then gives the FEC policy and a pending length
 * change their turn. ConsumeData lets waiting frames go first, then cuts stream data into packets
 * for as long as the delegate agrees. The delegate may call back in while it takes a packet, so
 * the state of that packet is cleared beforehand. A failure to serialize drops whatever waits and
 * closes the connection.
 */
#include "net/quic/connection/quic_packet_generator.h"

#include <utility>

#include "base/logging.h"
#include "net/quic/crypto/quic_encrypter.h"

namespace net {
namespace {

// Two FEC groups to a congestion window let a loss be repaired within a round trip.
constexpr float kFecGroupShareOfWindow = 0.5f;
// An RTT of 100 ms gives a timeout of 50 ms. One of 6 ms gives 3 ms, which GetFecTimeout raises to
// the minimum of 5 ms.
constexpr float kDefaultRttMultiplierForFecTimeout = 0.5f;
constexpr QuicTime::Delta kMinFecTimeout = QuicTime::Delta::FromMilliseconds(5);

constexpr size_t kCacheLineSize = 64;

constexpr QuicMtuDiscoveryFrame kMtuDiscoveryFrame;

}  // namespace

QuicPacketGenerator::QuicPacketGenerator(QuicConnectionId connection_id, QuicFramer* framer,
                                         QuicRandom* random, DelegateInterface* delegate)
    : delegate_(delegate),
      connection_id_(connection_id),
      packet_creator_(connection_id, framer, random),
      rtt_multiplier_for_fec_timeout_(kDefaultRttMultiplierForFecTimeout) {}

QuicPacketGenerator::~QuicPacketGenerator() = default;

void QuicPacketGenerator::FinishBatchOperations() {
  batch_mode_ = false;
  SendQueuedFrames(/*flush=*/false, /*is_fec_timeout=*/false);
}

void QuicPacketGenerator::FlushAllQueuedFrames() {
  SendQueuedFrames(/*flush=*/true, /*is_fec_timeout=*/false);
}

void QuicPacketGenerator::SetShouldSendAck(bool also_send_stop_waiting) {
  // The ack in the open packet will do. Filling pending_ack_frame_ again would change a frame that
  // the creator still refers to.
  if (ack_queued_) return;
  if (also_send_stop_waiting && stop_waiting_queued_) {
    LOG(ERROR) << "Should only ever be one pending stop waiting frame.";
    return;
  }
  should_send_ack_ = true;
  should_send_stop_waiting_ = also_send_stop_waiting;
  SendQueuedFrames(/*flush=*/false, /*is_fec_timeout=*/false);
  // If the delegate refused, the STOP_WAITING frame is given up here, while should_send_ack_ stays
  // set and the next SendQueuedFrames tries the ack again.
  should_send_stop_waiting_ = false;
}

void QuicPacketGenerator::AddControlFrame(OwnedQuicFrame frame) {
  queued_control_frames_.push_back(std::move(frame));
  SendQueuedFrames(/*flush=*/false, /*is_fec_timeout=*/false);
}

// Cuts the data into one frame per packet. If each packet had room for 1300 bytes, 3000 bytes
// would become frames of 1300, 1300 and 400, read from `iov` at 0, 1300 and 2600. When the
// delegate refuses in between, the result tells how far it got, and the caller has to offer the
// rest again.
QuicConsumedData QuicPacketGenerator::ConsumeData(QuicStreamId id, const QuicIOVector& iov,
                                                  QuicStreamOffset offset, bool fin,
                                                  FecProtection fec_protection,
                                                  QuicAckNotifier::DelegateInterface* ack_delegate,
                                                  bool carry_datagram) {
  const IsHandshake handshake =
      id == kCryptoStreamId || carry_datagram ? IS_HANDSHAKE : NOT_HANDSHAKE;
  if (!PrepareForStreamData(id, offset, handshake, fec_protection)) return {};
  // An empty write with a FIN is valid: the loop runs once, adds a frame without data and stops,
  // as 0 of 0 bytes are left.
  if (!fin && iov.total_length == 0) {
    LOG(ERROR) << "Attempt to consume empty data without FIN.";
    return {};
  }

  // One notifier is shared by all packets that this write is spread over.
  const auto notifier = ack_delegate ? std::make_shared<QuicAckNotifier>(ack_delegate) : nullptr;
  size_t total_bytes_consumed = 0;
  bool fin_consumed = false;
  while (delegate_->ShouldGeneratePacket(HAS_RETRANSMITTABLE_DATA, handshake)) {
    QuicStreamFrame frame;
    std::unique_ptr<char[]> buffer;
    total_bytes_consumed += packet_creator_.CreateStreamFrame(id, iov, total_bytes_consumed,
                                                              offset + total_bytes_consumed, fin,
                                                              &frame, &buffer, carry_datagram);
    if (!AddStreamFrame(frame, std::move(buffer), handshake)) return {};
    if (notifier) ack_notifiers_.push_back(notifier);
    fin_consumed = frame.fin;
    // A frame ends early only because the packet is full. Otherwise the loop would send packets
    // that are partly empty.
    CHECK(total_bytes_consumed == iov.total_length ||
          packet_creator_.RetransmittableBytesFree() == 0u);

    const bool keep_open = InBatchMode() && packet_creator_.HasRoomForStreamFrame(id, offset);
    if (!keep_open && !SerializeAndSendPacket()) return {total_bytes_consumed, fin_consumed};

    if (total_bytes_consumed == iov.total_length) {
      // The whole write is framed, so protection may end. This only clears the wish for it;
      // MaybeSendFecPacketAndCloseGroup stops the protection itself once no group is open. A write
      // cut short leaves the flag set for the call that continues it.
      if (fec_protection == MUST_FEC_PROTECT) {
        VLOG(1) << "Turning FEC protection OFF";
        should_fec_protect_ = false;
      }
      break;
    }
  }

  // Handshake data does not wait for the end of a batch, and nothing may join its packet.
  if (handshake == IS_HANDSHAKE) FlushAllQueuedFrames();
  MaybeSendFecPacketAndCloseGroup(/*force=*/false, /*is_fec_timeout=*/false);
  CHECK(InBatchMode() || !packet_creator_.HasPendingFrames());
  return {total_bytes_consumed, fin_consumed};
}

// Clears the way for stream data: waiting frames go first, then an open packet without room for a
// stream frame is sent, and last comes FEC protection, which has to begin on an empty packet.
bool QuicPacketGenerator::PrepareForStreamData(QuicStreamId id, QuicStreamOffset offset,
                                               IsHandshake handshake,
                                               FecProtection fec_protection) {
  // Handshake packets are retransmitted by rules of their own, so they carry nothing else that is.
  const bool flush = handshake == IS_HANDSHAKE && packet_creator_.HasPendingRetransmittableFrames();
  if (!SendQueuedFrames(flush, /*is_fec_timeout=*/false)) return false;

  const bool full =
      packet_creator_.HasPendingFrames() && !packet_creator_.HasRoomForStreamFrame(id, offset);
  if (full && !SerializeAndSendPacket()) return false;

  if (fec_protection == MUST_FEC_PROTECT) MaybeStartFecProtection();
  return true;
}

bool QuicPacketGenerator::AddStreamFrame(const QuicStreamFrame& frame,
                                         std::unique_ptr<char[]> buffer, IsHandshake handshake) {
  const bool fit = handshake == IS_HANDSHAKE
                       ? packet_creator_.AddPaddedSavedFrame(QuicFrame(&frame), std::move(buffer))
                       : packet_creator_.AddSavedFrame(QuicFrame(&frame), std::move(buffer));
  // CreateStreamFrame made the frame for this very packet, so a misfit is an internal error and
  // not a reason to retry in the next packet.
  if (!fit) {
    LOG(ERROR) << "Failed to add stream frame.";
    delegate_->CloseConnection(QUIC_INTERNAL_ERROR, /*from_peer=*/false);
  }
  return fit;
}

void QuicPacketGenerator::GenerateMtuDiscoveryPacket(
    QuicByteCount target_mtu, QuicAckNotifier::DelegateInterface* ack_delegate) {
  // The probe must travel alone, and an open packet would stop the length from changing.
  CHECK(!InBatchMode() && !packet_creator_.HasPendingFrames());
  const QuicByteCount usual_length = GetMaxPacketLength();
  SetMaxPacketLength(target_mtu, /*force=*/true);

  // Only now: a packet that the change of length flushed would prove nothing about the path.
  if (ack_delegate) ack_notifiers_.push_back(std::make_shared<QuicAckNotifier>(ack_delegate));
  // Padding brings the small frame up to the length just set. With a usual length of 1350 and a
  // target of 1450, this packet has 1450 bytes and the next ones 1350 again.
  const bool success = packet_creator_.AddPaddedSavedFrame(QuicFrame(&kMtuDiscoveryFrame));
  CHECK(success);
  SerializeAndSendPacket();

  SetMaxPacketLength(usual_length, /*force=*/true);
}

// Adds waiting frames until none is left or the delegate refuses. A frame that does not fit stays
// queued: the open packet is sent, and the loop asks the delegate again before it retries. `flush`
// skips the delegate, sends the last packet even in batch mode and also forces the FEC group
// closed.
bool QuicPacketGenerator::SendQueuedFrames(bool flush, bool is_fec_timeout) {
  while (HasPendingFrames() && (flush || CanSendWithNextPendingFrameAddition())) {
    if (AddNextPendingFrame()) continue;
    if (!packet_creator_.HasPendingFrames()) {
      FailToSerialize();  // The frame is larger than a whole packet.
      return false;
    }
    if (!SerializeAndSendPacket()) return false;
  }
  const bool send_open_packet = packet_creator_.HasPendingFrames() && (flush || !InBatchMode());
  if (send_open_packet && !SerializeAndSendPacket()) return false;
  MaybeSendFecPacketAndCloseGroup(flush, is_fec_timeout);
  return true;
}

bool QuicPacketGenerator::CanSendWithNextPendingFrameAddition() const {
  CHECK(HasPendingFrames());
  // This must match the order in AddNextPendingFrame, or the delegate would be asked about the
  // wrong kind of frame.
  const bool ack_is_next = should_send_ack_ || should_send_stop_waiting_;
  return delegate_->ShouldGeneratePacket(
      ack_is_next ? NO_RETRANSMITTABLE_DATA : HAS_RETRANSMITTABLE_DATA, NOT_HANDSHAKE);
}

bool QuicPacketGenerator::AddNextPendingFrame() {
  if (should_send_ack_) return AddPendingAck();
  if (should_send_stop_waiting_) return AddPendingStopWaiting();
  if (queued_control_frames_.empty()) {
    LOG(ERROR) << "AddNextPendingFrame called with no queued control frames.";
    // False would mean that the packet is full, and SendQueuedFrames would send it or close the
    // connection.
    return true;
  }
  // The frame leaves the queue only after it was added, so one that does not fit is still there
  // for the next packet.
  if (!packet_creator_.AddSavedFrame(AsFrame(queued_control_frames_.back()))) return false;
  queued_control_frames_.pop_back();
  return true;
}

bool QuicPacketGenerator::AddPendingAck() {
  // Filled at the last moment, and filled anew if the ack has to move to the next packet, so it
  // reports the latest state.
  delegate_->PopulateAckFrame(&pending_ack_frame_);
  ack_queued_ = packet_creator_.AddSavedFrame(QuicFrame(&pending_ack_frame_));
  should_send_ack_ = !ack_queued_;
  VLOG(1) << "connection_id: 0x" << std::hex << connection_id_ << " ADD ack 0x"
          << pending_ack_frame_.largest_observed;
  return ack_queued_;
}

bool QuicPacketGenerator::AddPendingStopWaiting() {
  // When the delegate declines, the request counts as done: the flag is cleared and true is
  // returned although no frame was added.
  if (delegate_->PopulateStopWaitingFrame(&pending_stop_waiting_frame_)) {
    stop_waiting_queued_ = packet_creator_.AddSavedFrame(QuicFrame(&pending_stop_waiting_frame_));
    if (!stop_waiting_queued_) return false;
  }
  should_send_stop_waiting_ = false;
  return true;
}

bool QuicPacketGenerator::SerializeAndSendPacket() {
  alignas(kCacheLineSize) char buffer[kMaxPacketSize];
  SerializedPacket packet = packet_creator_.SerializePacket(buffer, sizeof(buffer));
  if (!packet.packet) {
    FailToSerialize();
    return false;
  }
  // The notifiers leave with the packet that carries their data, and the next packet starts with
  // none.
  packet.notifiers.swap(ack_notifiers_);
  // Before the delegate is called, since it may already start the next packet.
  ForgetOpenPacket();
  delegate_->OnSerializedPacket(std::move(packet));

  // The FEC packet follows the packet that completed its group, so this comes after the delegate
  // has received that one.
  MaybeSendFecPacketAndCloseGroup(/*force=*/false, /*is_fec_timeout=*/false);
  // A length that SetMaxPacketLength could not apply at once takes effect here, at the first
  // boundary that permits it.
  if (packet_creator_.CanSetMaxPacketLength()) {
    packet_creator_.SetMaxPacketLength(max_packet_length_);
  }
  return true;
}

void QuicPacketGenerator::ForgetOpenPacket() {
  ack_queued_ = false;
  stop_waiting_queued_ = false;
  ack_notifiers_.clear();
}

// Empties the creator and the queues first and tells the delegate last, so that whatever it does
// in CloseConnection finds nothing left to send.
void QuicPacketGenerator::FailToSerialize() {
  LOG(ERROR) << "Failed to SerializePacket. fec_policy:" << fec_send_policy_
             << " should_fec_protect_:" << should_fec_protect_;
  packet_creator_.ClearQueuedFrames();
  packet_creator_.ResetFecGroup();
  ForgetOpenPacket();
  queued_control_frames_.clear();
  should_send_ack_ = false;
  should_send_stop_waiting_ = false;
  delegate_->CloseConnection(QUIC_FAILED_TO_SERIALIZE_PACKET, /*from_peer=*/false);
}

void QuicPacketGenerator::SetMaxPacketLength(QuicByteCount length, bool force) {
  if (force && !packet_creator_.CanSetMaxPacketLength()) {
    FlushAllQueuedFrames();  // Closes the FEC group too.
    CHECK(packet_creator_.CanSetMaxPacketLength());
  }
  // Remembered even if it cannot be applied yet, because SerializeAndSendPacket reads it later.
  max_packet_length_ = length;
  if (packet_creator_.CanSetMaxPacketLength()) packet_creator_.SetMaxPacketLength(length);
}

void QuicPacketGenerator::SetConnectionIdLength(uint32_t length) {
  // A length of 3 becomes 4 bytes and 5 becomes 8. Anything above 8 also gives 8.
  packet_creator_.set_connection_id_length(length == 0   ? PACKET_0BYTE_CONNECTION_ID
                                           : length == 1 ? PACKET_1BYTE_CONNECTION_ID
                                           : length <= 4 ? PACKET_4BYTE_CONNECTION_ID
                                                         : PACKET_8BYTE_CONNECTION_ID);
}

void QuicPacketGenerator::SetEncrypter(EncryptionLevel level,
                                       std::unique_ptr<QuicEncrypter> encrypter) {
  packet_creator_.SetEncrypter(level, std::move(encrypter));
}

void QuicPacketGenerator::packet_number_reset(QuicPacketNumber packet_number) {
  const bool had_fec_group = packet_creator_.IsFecGroupOpen();
  packet_creator_.packet_number_reset(packet_number);
  // The ack in the dropped packet goes back to waiting. This has to precede ForgetOpenPacket,
  // which clears ack_queued_.
  should_send_ack_ |= ack_queued_;
  ForgetOpenPacket();
  if (had_fec_group) delegate_->OnResetFecGroup();
}

void QuicPacketGenerator::OnCongestionWindowChange(QuicPacketCount max_packets_in_flight) {
  // The cast rounds down: a window of 20 packets gives groups of 10, and one of 5 gives 2.
  packet_creator_.set_max_packets_per_fec_group(
      static_cast<size_t>(kFecGroupShareOfWindow * static_cast<float>(max_packets_in_flight)));
}

void QuicPacketGenerator::OnRttChange(QuicTime::Delta rtt) {
  // A multiplier set later counts only from the next RTT change.
  fec_timeout_ = rtt.Multiply(static_cast<double>(rtt_multiplier_for_fec_timeout_));
}

// Since only the first packet of a group gets a finite answer, one timeout covers the whole group.
// Before the first OnRttChange the stored timeout is zero and the minimum applies.
QuicTime::Delta QuicPacketGenerator::GetFecTimeout(QuicPacketNumber packet_number) const {
  const bool opens_group =
      packet_creator_.IsFecGroupOpen() && packet_number == packet_creator_.fec_group_number();
  return opens_group ? QuicTime::Delta::Max(fec_timeout_, kMinFecTimeout)
                     : QuicTime::Delta::Infinite();
}

void QuicPacketGenerator::OnFecTimeout() {
  CHECK(!InBatchMode());
  if (!ShouldSendFecPacket(/*force=*/true)) {
    LOG(ERROR) << "No FEC packet to send on FEC timeout.";
    return;
  }
  // The flush forces the group closed, and `is_fec_timeout` lets its FEC packet out even under
  // FEC_ALARM_TRIGGER.
  SendQueuedFrames(/*flush=*/true, /*is_fec_timeout=*/true);
}

void QuicPacketGenerator::MaybeStartFecProtection() {
  if (!packet_creator_.IsFecEnabled()) return;
  VLOG(1) << "Turning FEC protection ON";
  // Set even if protection is already on, since it keeps the protection from stopping when the
  // current group closes.
  should_fec_protect_ = true;
  if (packet_creator_.IsFecProtected()) return;
  // A packet cannot join a group once it has a frame.
  if (HasQueuedFrames()) FlushAllQueuedFrames();
  packet_creator_.StartFecProtectingPackets();
  CHECK(packet_creator_.IsFecProtected());
}

// An FEC packet is built on its own, so none is due while the open packet holds frames. `force`
// asks the creator about a group that is not yet full.
bool QuicPacketGenerator::ShouldSendFecPacket(bool force) const {
  return packet_creator_.IsFecProtected() && !packet_creator_.HasPendingFrames() &&
         packet_creator_.ShouldSendFec(force);
}

void QuicPacketGenerator::MaybeSendFecPacketAndCloseGroup(bool force, bool is_fec_timeout) {
  if (!ShouldSendFecPacket(force)) return;

  // Under this policy only the timeout sends an FEC packet. A group that ends in another way is
  // dropped, and the delegate is told.
  if (fec_send_policy_ == FEC_ALARM_TRIGGER && !is_fec_timeout) {
    CHECK(packet_creator_.IsFecGroupOpen());
    packet_creator_.ResetFecGroup();
    delegate_->OnResetFecGroup();
  } else {
    char buffer[kMaxPacketSize];
    SerializedPacket serialized_fec = packet_creator_.SerializeFec(buffer, sizeof(buffer));
    CHECK(serialized_fec.packet);
    delegate_->OnSerializedPacket(std::move(serialized_fec));
  }

  // The delegate may have sent more, and so have opened a group or ended the protection itself.
  if (!should_fec_protect_ && packet_creator_.IsFecProtected() &&
      !packet_creator_.IsFecGroupOpen()) {
    packet_creator_.StopFecProtectingPackets();
    CHECK(!packet_creator_.IsFecProtected());
  }
}

}  // namespace net
