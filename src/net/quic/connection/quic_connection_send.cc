// From stream data and control frames to the packet writer.

#include <algorithm>
#include <utility>

#include "base/logging.h"
#include "net/base/net_errors.h"
#include "net/quic/connection/quic_connection.h"
#include "net/quic/quic_clock.h"
#include "net/quic/quic_utils.h"

namespace net {
namespace {

constexpr QuicTime::Delta kSendAlarmGranularity = QuicTime::Delta::FromMilliseconds(1);

// The answers of GetStreamRetransFramesNum().
constexpr int32_t kNoStreamFrames = 0;
constexpr int32_t kStreamFramesUnacked = 1;
constexpr int32_t kStreamFramesQueued = 2;

}  // namespace

HasRetransmittableData QuicConnection::QueuedPacket::retransmittable() const {
  // A retransmission's frames stay with the sent packet manager.
  return transmission_type != NOT_RETRANSMISSION || serialized_packet.retransmittable_frames
             ? HAS_RETRANSMITTABLE_DATA
             : NO_RETRANSMITTABLE_DATA;
}

bool QuicConnection::QueuedPacket::IsConnectionClose() const {
  const RetransmittableFrames* frames = serialized_packet.retransmittable_frames.get();
  return frames &&
         std::ranges::count(frames->frames(), CONNECTION_CLOSE_FRAME, &QuicFrame::type) > 0;
}

QuicConnection::ScopedPacketBundler::ScopedPacketBundler(QuicConnection* connection,
                                                         AckBundling send_ack)
    : connection_(connection),
      already_in_batch_mode_(connection && connection->packet_generator_.InBatchMode()) {
  if (!connection_) return;
  if (!already_in_batch_mode_) {
    VLOG(1) << connection_->Prefix(__func__) << "Entering Batch Mode.";
    connection_->packet_generator_.StartBatchOperations();
  }
  if (send_ack == SEND_ACK || (send_ack == BUNDLE_PENDING_ACK && connection_->HasPendingAck())) {
    VLOG(1) << connection_->Prefix(__func__) << "Bundling ack with outgoing packet.";
    connection_->SendAck();
  }
}

QuicConnection::ScopedPacketBundler::~ScopedPacketBundler() {
  if (!connection_ || already_in_batch_mode_) return;
  VLOG(1) << connection_->Prefix(__func__) << "Leaving Batch Mode.";
  connection_->packet_generator_.FinishBatchOperations();
}

QuicConnection::ScopedRetransmissionScheduler::ScopedRetransmissionScheduler(
    QuicConnection* connection)
    : connection_(connection),
      already_delayed_(std::exchange(connection->delay_setting_retransmission_alarm_, true)) {}

QuicConnection::ScopedRetransmissionScheduler::~ScopedRetransmissionScheduler() {
  if (already_delayed_) return;
  connection_->delay_setting_retransmission_alarm_ = false;
  if (std::exchange(connection_->pending_retransmission_alarm_, false)) {
    connection_->SetRetransmissionAlarm();
  }
}

QuicConsumedData QuicConnection::SendStreamData(QuicStreamId id, const QuicIOVector& iov,
                                                QuicStreamOffset offset, bool fin,
                                                FecProtection fec_protection,
                                                QuicAckNotifier::DelegateInterface* delegate,
                                                bool carry_datagram) {
  if (!fin && iov.total_length == 0) {
    LOG(ERROR) << Prefix(__func__) << "Attempt to send empty stream frame";
    return {};
  }
  ScopedRetransmissionScheduler scheduler(this);
  ScopedPacketBundler bundler(this, BUNDLE_PENDING_ACK);
  return packet_generator_.ConsumeData(id, iov, offset, fin, fec_protection, delegate,
                                       carry_datagram);
}

void QuicConnection::SendControlFrame(OwnedQuicFrame frame) {
  ScopedPacketBundler bundler(this, BUNDLE_PENDING_ACK);
  packet_generator_.AddControlFrame(std::move(frame));
}

void QuicConnection::SendRstStream(QuicStreamId id, QuicRstStreamErrorCode error,
                                   QuicStreamOffset bytes_written) {
  ScopedPacketBundler bundler(this, NO_ACK);
  SendControlFrame(QuicRstStreamFrame(id, AdjustErrorForVersion(error, version()), bytes_written));
  sent_packet_manager_.CancelRetransmissionsForStream(id);
  queued_packets_.remove_if([id](QueuedPacket& packet) {
    RetransmittableFrames* frames = packet.serialized_packet.retransmittable_frames.get();
    if (!frames) return false;
    frames->RemoveFramesForStream(id);
    return frames->frames().empty();
  });
}

void QuicConnection::SendWindowUpdate(QuicStreamId id, QuicStreamOffset byte_offset) {
  SendControlFrame(QuicWindowUpdateFrame{id, byte_offset});
}

void QuicConnection::SendBlocked(QuicStreamId id) { SendControlFrame(QuicBlockedFrame{id}); }

void QuicConnection::SendGoAway(QuicErrorCode error, QuicStreamId last_good_stream_id,
                                const std::string& reason) {
  if (std::exchange(goaway_sent_, true)) return;
  LOG(INFO) << Prefix(__func__) << "Going away with error " << QuicUtils::ErrorToString(error)
            << " (" << error << ")";
  SendControlFrame(QuicGoAwayFrame{error, last_good_stream_id, reason});
}

int32_t QuicConnection::GetStreamRetransFramesNum(QuicStreamId id) const {
  if (sent_packet_manager_.HasUnackedFromStream(id)) return kStreamFramesUnacked;
  const bool queued = std::ranges::any_of(queued_packets_, [id](const QueuedPacket& packet) {
    const auto& frames = packet.serialized_packet.retransmittable_frames;
    return frames && frames->HasFramesForStream(id);
  });
  return queued ? kStreamFramesQueued : kNoStreamFrames;
}

void QuicConnection::RetransmitUnackedPackets(TransmissionType retransmission_type) {
  sent_packet_manager_.RetransmitUnackedPackets(retransmission_type);
  WriteIfNotBlocked();
}

void QuicConnection::NeuterUnencryptedPackets() {
  sent_packet_manager_.NeuterUnencryptedPackets();
  SetRetransmissionAlarm();
}

bool QuicConnection::CanWrite(HasRetransmittableData retransmittable) {
  if (!connected_) return false;
  if (writer_->IsWriteBlocked()) {
    visitor_->OnWriteBlocked();
    return false;
  }
  const QuicTime now = clock_->Now();
  const QuicTime::Delta delay = sent_packet_manager_.TimeUntilSend(now, retransmittable);
  if (delay.IsZero() || delay.IsInfinite()) {
    if (send_alarm_->IsSet()) send_alarm_->Cancel();
    return delay.IsZero();
  }
  send_alarm_->Update(now.Add(delay), kSendAlarmGranularity);
  VLOG(1) << Prefix(__func__) << "Delaying sending " << delay.ToMilliseconds() << "ms";
  return false;
}

bool QuicConnection::ShouldGeneratePacket(HasRetransmittableData retransmittable,
                                          IsHandshake handshake) {
  return handshake == IS_HANDSHAKE || CanWrite(retransmittable);
}

bool QuicConnection::CanWriteStreamData() {
  if (pending_version_negotiation_packet_ || !queued_packets_.empty()) return false;
  return ShouldGeneratePacket(HAS_RETRANSMITTABLE_DATA,
                              visitor_->HasPendingHandshake() ? IS_HANDSHAKE : NOT_HANDSHAKE);
}

bool QuicConnection::HasQueuedData() const {
  return pending_version_negotiation_packet_ || !queued_packets_.empty() ||
         packet_generator_.HasQueuedFrames();
}

void QuicConnection::MaybeSendInResponseToPacket() {
  if (!connected_) return;
  ScopedPacketBundler bundler(this, ack_queued_ ? SEND_ACK : NO_ACK);
  WriteIfNotBlocked();
}

void QuicConnection::WriteIfNotBlocked() {
  if (!writer_->IsWriteBlocked()) OnCanWrite();
}

void QuicConnection::OnCanWrite() {
  if (writing_packet_) return ScheduleResumeWrites();
  WriteQueuedPackets();
  WritePendingRetransmissions();
  if (!CanWrite(HAS_RETRANSMITTABLE_DATA)) return;
  {
    ScopedPacketBundler bundler(this, NO_ACK);
    visitor_->OnCanWrite();
  }
  // The rest is written from an alarm, so that the thread's other connections get their turn.
  if (visitor_->WillingAndAbleToWrite() && !resume_writes_alarm_->IsSet() &&
      CanWrite(HAS_RETRANSMITTABLE_DATA)) {
    ScheduleResumeWrites();
  }
}

void QuicConnection::ScheduleResumeWrites() {
  if (connected_ && !resume_writes_alarm_->IsSet()) {
    resume_writes_alarm_->Set(clock_->ApproximateNow());
  }
}

void QuicConnection::WriteQueuedPackets() {
  if (connected_ && pending_version_negotiation_packet_) SendVersionNegotiationPacket();
  while (connected_ && !queued_packets_.empty()) {
    // Out of the queue during the write, since a close from inside it empties the queue.
    std::list<QueuedPacket> in_hand;
    in_hand.splice(in_hand.begin(), queued_packets_, queued_packets_.begin());
    if (!WritePacket(in_hand.front())) {
      queued_packets_.splice(queued_packets_.begin(), in_hand);
      return;
    }
  }
}

void QuicConnection::WritePendingRetransmissions() {
  while (sent_packet_manager_.HasPendingRetransmissions() && CanWrite(HAS_RETRANSMITTABLE_DATA)) {
    // A retransmission is a packet of its own and belongs to no FEC group.
    packet_generator_.FlushAllQueuedFrames();
    // It stays pending until it is written, so behind a queue it would be made again and again.
    if (!queued_packets_.empty() || !RetransmitNextPacket()) return;
  }
}

bool QuicConnection::RetransmitNextPacket() {
  if (!connected_ || !sent_packet_manager_.HasPendingRetransmissions()) return false;
  const auto pending = sent_packet_manager_.NextPendingRetransmission();
  const EncryptionLevel level = pending.retransmittable_frames.encryption_level();
  if (level == ENCRYPTION_NONE && encryption_level_ == ENCRYPTION_FORWARD_SECURE) {
    NeuterUnencryptedPackets();  // Each attempt would be discarded and leave it pending.
    return true;
  }

  char buffer[kMaxPacketSize];
  SerializedPacket packet = packet_generator_.ReserializeAllFrames(
      pending.retransmittable_frames, pending.packet_number_length, buffer, sizeof(buffer));
  if (!packet.packet) {
    CloseConnection(QUIC_ENCRYPTION_FAILURE, /*from_peer=*/false);
    return false;
  }
  VLOG(1) << Prefix(__func__) << "Retransmitting " << pending.packet_number << " as "
          << packet.packet_number;
  SendOrQueuePacket({std::move(packet), level, pending.transmission_type, pending.packet_number});
  return queued_packets_.empty();
}

void QuicConnection::OnSerializedPacket(SerializedPacket packet) {
  if (!packet.packet) return CloseConnection(QUIC_ENCRYPTION_FAILURE, /*from_peer=*/false);
  sent_packet_manager_.OnSerializedPacket(packet);
  if (packet.is_fec_packet) OnResetFecGroup();
  SendOrQueuePacket({std::move(packet), encryption_level_});
}

void QuicConnection::SendOrQueuePacket(QueuedPacket&& packet) {
  std::optional<QuicEncryptedPacket>& encrypted = packet.serialized_packet.packet;
  if (!encrypted) {
    LOG(ERROR) << Prefix(__func__)
               << "packet.serialized_packet.packet == nullptr in to SendOrQueuePacket";
    return;
  }
  const QuicPacketNumber packet_number = packet.serialized_packet.packet_number;
  sent_entropy_manager_.RecordPacketEntropyHash(packet_number,
                                                packet.serialized_packet.entropy_hash);
  if (const auto& frames = packet.serialized_packet.retransmittable_frames;
      frames && frames->HasCryptoHandshake() == IS_HANDSHAKE) {
    largest_handshake_packet_sent_ = std::max(largest_handshake_packet_sent_, packet_number);
  }

  // Packets leave, and are recorded, in the order of their numbers.
  const bool first_in_line = !connected_ || (queued_packets_.empty() && !writing_packet_);
  if (!first_in_line || !WritePacket(packet)) {
    if (!encrypted->owns_buffer()) encrypted = encrypted->Clone();
    queued_packets_.insert(first_in_line ? queued_packets_.begin() : queued_packets_.end(),
                           std::move(packet));
    if (writing_packet_) ScheduleResumeWrites();
  }

  if (has_forward_secure_encrypter_ && packet_number + 1 >= first_required_forward_secure_packet_) {
    SetDefaultEncryptionLevel(ENCRYPTION_FORWARD_SECURE);
  }
}

bool QuicConnection::WritePacket(QueuedPacket& packet) {
  writing_packet_ = true;
  const bool finished = WritePacketInner(packet);
  writing_packet_ = false;
  return finished || !connected_;
}

bool QuicConnection::WritePacketInner(QueuedPacket& packet) {
  const SerializedPacket& serialized = packet.serialized_packet;
  if (serialized.packet_number < largest_recorded_packet_) {
    LOG(ERROR) << Prefix(__func__) << "Attempt to write packet:" << serialized.packet_number
               << " after:" << largest_recorded_packet_;
    SendConnectionCloseWithDetails(QUIC_INTERNAL_ERROR, "Packet written out of order.");
    return true;
  }
  if (ShouldDiscardPacket(packet)) {
    ++stats_.packets_discarded;
    return true;
  }
  const bool blocked = writer_->IsWriteBlocked();
  if (blocked && !packet.IsConnectionClose()) return false;
  packet_number_of_last_sent_packet_ = serialized.packet_number;
  if (blocked) {
    visitor_->OnWriteBlocked();
    return true;  // The connection will not be there when the writer is free.
  }

  LogSendingPacket(packet);
  const QuicByteCount length = serialized.packet->length();
  const QuicTime send_time = clock_->Now();
  const WriteResult result =
      CallWriter(*serialized.packet, serialized.packet_view ? &*serialized.packet_view : nullptr);
  if (result.status == WRITE_BLOCKED) visitor_->OnWriteBlocked();
  // A close from inside the write has overtaken this packet.
  if (!connected_ || serialized.packet_number < largest_recorded_packet_) return true;

  switch (result.status) {
    case WRITE_OK:
      RecordSentPacket(packet, send_time, static_cast<QuicByteCount>(result.bytes_written));
      return true;
    case WRITE_BLOCKED:
      if (!writer_->IsWriteBlockedDataBuffered()) return false;
      RecordSentPacket(packet, send_time, length);
      return true;
    case WRITE_ERROR:
      break;
  }
  RecordSentPacket(packet, send_time, 0);
  OnWriteError(result.error_code);
  LOG(ERROR) << Prefix(__func__) << "failed writing " << length << " bytes  from host "
             << self_address_.ToStringWithoutPort() << " to address " << peer_address_.ToString();
  return false;
}

bool QuicConnection::ShouldDiscardPacket(const QueuedPacket& packet) const {
  const QuicPacketNumber packet_number = packet.serialized_packet.packet_number;
  if (!connected_) {
    VLOG(1) << Prefix(__func__) << "Not sending packet as connection is disconnected.";
    return true;
  }
  if (encryption_level_ == ENCRYPTION_FORWARD_SECURE &&
      packet.encryption_level == ENCRYPTION_NONE) {
    VLOG(1) << Prefix(__func__) << "Dropping NULL encrypted packet: " << packet_number
            << " since the connection is forward secure.";
    return true;
  }
  const QuicPacketNumber original = packet.original_packet_number;
  if (packet.transmission_type != NOT_RETRANSMISSION &&
      !(sent_packet_manager_.IsUnacked(original) &&
        sent_packet_manager_.HasRetransmittableFrames(original))) {
    VLOG(1) << Prefix(__func__) << "Dropping unacked packet: " << packet_number
            << " A previous transmission was acked while write blocked.";
    return true;
  }
  return false;
}

void QuicConnection::LogSendingPacket(const QueuedPacket& packet) const {
  const SerializedPacket& serialized = packet.serialized_packet;
  LOG_IF(INFO, IsPacketHistoryLogEnabled())
      << Prefix("WritePacketInner") << "Sending packet " << serialized.packet_number << " : "
      << (serialized.is_fec_packet                               ? "FEC "
          : packet.retransmittable() == HAS_RETRANSMITTABLE_DATA ? "data bearing "
                                                                 : " ack only ")
      << ", encryption level: " << QuicUtils::EncryptionLevelToString(packet.encryption_level)
      << ", encrypted length:" << serialized.packet->length();
  VLOG_IF(2, IsPacketHistoryLogEnabled())
      << Prefix("WritePacketInner") << "packet(" << serialized.packet_number << "): \n"
      << QuicUtils::StringToHexASCIIDump(serialized.packet->AsStringPiece());
}

WriteResult QuicConnection::CallWriter(const QuicEncryptedPacket& packet,
                                       const QuicPacketView* view) {
  // Every outgoing packet lies in writable memory of our own.
  return writer_->WritePacket(const_cast<char*>(packet.data()), packet.length(),
                              self_address_.address(), peer_address_, view);
}

void QuicConnection::RecordSentPacket(QueuedPacket& packet, QuicTime send_time,
                                      QuicByteCount bytes_written) {
  SerializedPacket& serialized = packet.serialized_packet;
  const bool is_retransmission = packet.transmission_type != NOT_RETRANSMISSION;
  if (!is_retransmission) time_of_last_sent_new_packet_ = send_time;
  SetPingAlarm();
  MaybeSetFecAlarm(serialized.packet_number);
  MaybeSetMtuAlarm();
  MaybeSetTimeoutAlarm();
  VLOG(1) << Prefix(__func__)
          << "time we began writing last sent packet: " << send_time.ToDebuggingValue();

  packet_generator_.UpdateSequenceNumberLength(sent_packet_manager_.least_packet_awaited_by_peer(),
                                               MaxPacketsInFlight());
  largest_recorded_packet_ = serialized.packet_number;
  const bool in_flight = sent_packet_manager_.OnPacketSent(
      &serialized, packet.original_packet_number, send_time, serialized.packet->length(),
      packet.transmission_type, packet.retransmittable());
  if (in_flight || !retransmission_alarm_->IsSet()) SetRetransmissionAlarm();

  ++stats_.packets_sent;
  stats_.bytes_sent += bytes_written;
  if (is_retransmission) {
    ++stats_.packets_retransmitted;
    stats_.bytes_retransmitted += bytes_written;
  }
}

void QuicConnection::OnWriteError(int error_code) {
  LOG(INFO) << Prefix(__func__) << "Write failed with error: " << error_code << " ("
            << ErrorToString(error_code) << ")";
  CloseConnection(QUIC_PACKET_WRITE_ERROR, /*from_peer=*/false);
}

}  // namespace net
