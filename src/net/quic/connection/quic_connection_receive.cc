// From a datagram to the frames that the visitor hears.

#include <algorithm>
#include <functional>
#include <string_view>
#include <utility>

#include "base/log_escape.h"
#include "base/log_rate_limiter.h"
#include "base/logging.h"
#include "base/strings/stringprintf.h"
#include "net/quic/connection/quic_connection.h"
#include "net/quic/quic_clock.h"
#include "net/quic/quic_utils.h"

namespace net {
namespace {

// How far from the last packet's number the next may be, unless it is a hop.
constexpr QuicPacketCount kMaxPacketGap = 5000;
constexpr QuicPacketCount kMaxTrackedPackets = 5000;
// A peer that sends but never acknowledges would grow our records of sent packets without end.
// No working path comes near this: the peer gives up on a gap of kMaxPacketGap.
constexpr QuicPacketCount kMaxUnobservedPackets = 100'000;
constexpr size_t kMaxFecGroups = 2;
// A client names the version until it hears from the server, which takes a few packets.
constexpr size_t kMaxHelloFingerprints = 16;

bool Near(QuicPacketNumber a, QuicPacketNumber b) {
  return std::max(a, b) - std::min(a, b) <= kMaxPacketGap;
}

}  // namespace

void QuicConnection::ProcessUdpPacket(const IPEndPoint& self_address,
                                      const IPEndPoint& peer_address,
                                      const QuicEncryptedPacket& packet) {
  if (!connected_) return;
  last_size_ = packet.length();
  CheckForAddressMigration(self_address, peer_address);
  stats_.bytes_received += packet.length();
  ++stats_.packets_received;

  ScopedRetransmissionScheduler scheduler(this);
  datagram_had_accepted_packet_ = false;
  datagram_went_beyond_handshake_ = false;
  last_datagram_ = std::string_view(packet.data(), packet.length());
  const bool processed = framer_.ProcessPacket(packet);
  last_datagram_ = {};
  // A packet retried or revived below did not come from this datagram's sender.
  migrating_peer_address_.reset();
  if (!processed) return OnUnprocessablePacket(packet);

  ++stats_.packets_processed;
  MaybeProcessUndecryptablePackets();
  MaybeProcessRevivedPacket();
  MaybeSendInResponseToPacket();
  // As the idle deadline, the keep-alive moves only for a packet that we took: a copy of one, sent
  // again by anyone, would otherwise put off every ping until the connection idles out.
  if (datagram_had_accepted_packet_) SetPingAlarm();
}

void QuicConnection::CheckForAddressMigration(const IPEndPoint& self_address,
                                              const IPEndPoint& peer_address) {
  if (self_address_.address().empty()) self_address_ = self_address;
  if (peer_address_.address().empty()) peer_address_ = peer_address;
  if (peer_address != peer_address_ && !peer_address.address().empty()) {
    migrating_peer_address_ = peer_address;
  }
}

void QuicConnection::MaybeMigrate() {
  if (!migrating_peer_address_) return;
  const IPEndPoint old_address = std::exchange(peer_address_, *migrating_peer_address_);
  LOG_IF(INFO, WITHIN_LOG_RATE()) << Prefix(__func__) << "Peer's ip:port changed from "
                                  << old_address.ToString() << " to " << peer_address_.ToString()
                                  << ", migrating connection.";
  visitor_->OnConnectionMigration();
}

void QuicConnection::OnUnprocessablePacket(const QuicEncryptedPacket& packet) {
  if (framer_.error() == QUIC_DECRYPTION_FAILURE) {
    ++stats_.undecryptable_packets_received;
    if (MayRetryUndecryptablePackets() &&
        undecryptable_packets_.size() < max_undecryptable_packets_) {
      LOG_IF(INFO, WITHIN_STRANGER_LOG_RATE())
          << Prefix(__func__) << "Queueing undecryptable packet.";
      undecryptable_packets_.push_back(packet.Clone());
    }
  }
  LOG_IF(INFO, WITHIN_STRANGER_LOG_RATE())
      << Prefix(__func__)
      << "Unable to process packet.  Last packet processed: " << last_header_.packet_number;
  visitor_->OnUnableProcessPacket(framer_.error(), packet);
}

// Only between the first keys and the forward-secure ones are packets tried again. This system
// installs all its keys at the first level, so a packet kept there would stay for the connection's
// life.
bool QuicConnection::MayRetryUndecryptablePackets() const {
  return encryption_level_ != ENCRYPTION_NONE && encryption_level_ != ENCRYPTION_FORWARD_SECURE;
}

void QuicConnection::MaybeProcessUndecryptablePackets() {
  if (undecryptable_packets_.empty() || encryption_level_ == ENCRYPTION_NONE) return;
  while (connected_ && !undecryptable_packets_.empty()) {
    VLOG(1) << Prefix(__func__) << "Attempting to process undecryptable packet";
    const QuicEncryptedPacket& packet = undecryptable_packets_.front();
    last_datagram_ = std::string_view(packet.data(), packet.length());
    const bool processed = framer_.ProcessPacket(packet);
    last_datagram_ = {};
    if (!processed && framer_.error() == QUIC_DECRYPTION_FAILURE) {
      VLOG(1) << Prefix(__func__) << "Unable to process undecryptable packet...";
      break;
    }
    VLOG(1) << Prefix(__func__) << "Processed undecryptable packet!";
    ++stats_.packets_processed;
    undecryptable_packets_.pop_front();
  }
  // No keys follow the forward-secure ones.
  if (encryption_level_ == ENCRYPTION_FORWARD_SECURE) undecryptable_packets_.clear();
}

void QuicConnection::OnError(QuicFramer* framer) {
  // Anyone can send a packet that does not decrypt.
  if (!connected_ || !last_packet_decrypted_ || framer->error() == QUIC_ENCRYPTION_FAILURE) return;
  SendConnectionCloseWithDetails(framer->error(), std::string(framer->detailed_error()));
}

void QuicConnection::OnPacket() {
  ClearLastFrames();
  last_packet_decrypted_ = false;
  last_packet_revived_ = false;
}

void QuicConnection::OnPublicResetPacket(const QuicPublicResetPacket& packet) {
  if (!visitor_->OnConnectionPublicReset(packet)) return;
  CloseConnection(QUIC_PUBLIC_RESET, /*from_peer=*/true);
  LOG_IF(INFO, WITHIN_STRANGER_LOG_RATE())
      << Prefix(__func__) << " closed via QUIC_PUBLIC_RESET from peer.";
}

bool QuicConnection::OnUnauthenticatedPublicHeader(const QuicPacketPublicHeader& header) {
  if (header.connection_id == connection_id_) return true;
  ++stats_.packets_dropped;
  LOG_IF(INFO, WITHIN_STRANGER_LOG_RATE())
      << Prefix(__func__)
      << "Ignoring packet from unexpected ConnectionId: " << header.connection_id << " instead of "
      << connection_id_;
  return false;
}

void QuicConnection::OnDecryptedPacket(EncryptionLevel level, bool by_alternative) {
  last_decrypted_packet_level_ = level;
  last_packet_decrypted_ = true;
  if (level == ENCRYPTION_FORWARD_SECURE && has_forward_secure_encrypter_) {
    SetDefaultEncryptionLevel(ENCRYPTION_FORWARD_SECURE);
  }
  if (by_alternative) visitor_->OnAlternativeDecrypterSuccess();
}

bool QuicConnection::OnPacketHeader(const QuicPacketHeader& header) {
  if (!connected_) return false;

  ++stats_.packets_dropped;  // Until every check has passed; a failing one may close and report.
  if (!CheckPacketNumber(header)) return false;
  RememberHello(header);
  // Not earlier: a captured packet, replayed from elsewhere, must neither keep the connection
  // alive nor redirect it.
  ProcessValidatedPacket();
  MaybeMigrate();
  if (!AgreeOnVersion(header)) return false;
  --stats_.packets_dropped;

  VLOG(1) << Prefix(__func__) << "Received packet header: " << header;
  last_header_ = header;
  accepted_since_numbering_reset_ = true;
  return connected_;
}

// The one place that decides what keeps the connection alive: both the idle deadline and, once the
// datagram is done, the keep-alive move for the packets that come this far.
void QuicConnection::ProcessValidatedPacket() {
  time_of_last_received_packet_ = clock_->Now();
  datagram_had_accepted_packet_ = true;
  LOG_IF(INFO, IsPacketHistoryLogEnabled())
      << Prefix(__func__)
      << "time of last received packet: " << time_of_last_received_packet_.ToDebuggingValue();
  largest_received_packet_size_ = std::max(largest_received_packet_size_, last_size_);

  // A server learns from the client's packets how much the path carries.
  if (perspective_ == IS_SERVER && encryption_level_ == ENCRYPTION_NONE &&
      last_size_ > packet_generator_.GetMaxPacketLength()) {
    SetMaxPacketLength(last_size_);
  }
}

bool QuicConnection::CheckPacketNumber(const QuicPacketHeader& header) {
  const QuicPacketNumber packet_number = header.packet_number;
  const QuicPacketNumber last = last_header_.packet_number;
  if (Near(packet_number, last)) {
    if (received_packet_manager_.IsAwaitingPacket(packet_number)) return true;
    VLOG(1) << Prefix(__func__) << "Packet " << packet_number
            << " no longer being waited for.  Discarding.";
  } else if (StartsNextHop(packet_number)) {
    LOG_IF(INFO, WITHIN_LOG_RATE()) << Prefix(__func__) << "Packet number hop happenned.";
    visitor_->OnPacketHopReceived(packet_number, last);
  } else if (packet_number < last && accepted_since_numbering_reset_ && !IsNewHello(header)) {
    // An old packet sent again. A peer that restarted with a lower hop sends a new hello, and
    // only that is let through to close the connection, so that the peer can come back.
    VLOG(1) << Prefix(__func__) << "Packet " << packet_number << " far below " << last
            << ".  Discarding.";
  } else {
    LOG_IF(INFO, WITHIN_STRANGER_LOG_RATE())
        << Prefix(__func__) << "Packet " << packet_number << " last header packet number: " << last
        << " out of bounds.  Discarding ";
    SendConnectionCloseWithDetails(QUIC_INVALID_PACKET_HEADER, "packet number out of bounds");
  }
  return false;
}

bool QuicConnection::StartsNextHop(QuicPacketNumber packet_number) const {
  const QuicPacketNumber last = last_header_.packet_number;
  return !Near(packet_number, last) && IsPacketNumberHop(packet_number, last);
}

bool QuicConnection::IsNewHello(const QuicPacketHeader& header) const {
  return header.public_header.version_flag && !hello_fingerprints_.Contains(DatagramFingerprint());
}

void QuicConnection::RememberHello(const QuicPacketHeader& header) {
  if (!IsNewHello(header)) return;
  hello_fingerprints_.Add(DatagramFingerprint(), kMaxHelloFingerprints);
}

// Only packets that opened come this far; a collision could at worst keep a new hello from
// closing the connection.
uint64_t QuicConnection::DatagramFingerprint() const {
  return std::hash<std::string_view>{}(last_datagram_);
}

bool QuicConnection::OnStreamFrame(const QuicStreamFrame& frame) {
  if (frame.stream_id != kCryptoStreamId) datagram_went_beyond_handshake_ = true;
  visitor_->OnStreamFrame(frame);
  stats_.stream_bytes_received += frame.data.size();
  should_last_packet_instigate_ack_ = true;
  return connected_;
}

bool QuicConnection::OnPingFrame(const QuicPingFrame&) {
  VLOG(1) << Prefix(__func__) << "QuicConnection::OnPingFrame";
  datagram_went_beyond_handshake_ = true;
  should_last_packet_instigate_ack_ = true;
  return true;
}

bool QuicConnection::OnRstStreamFrame(const QuicRstStreamFrame& frame) {
  VLOG(1) << Prefix(__func__) << "RST_STREAM_FRAME received for stream: " << frame.stream_id
          << " with error: " << QuicUtils::StreamErrorToString(frame.error_code);
  datagram_went_beyond_handshake_ = true;
  visitor_->OnRstStream(frame);
  should_last_packet_instigate_ack_ = true;
  return connected_;
}

bool QuicConnection::OnConnectionCloseFrame(const QuicConnectionCloseFrame& frame) {
  LOG(INFO) << Prefix(__func__) << "CONNECTION_CLOSE_FRAME received with error: "
            << QuicUtils::ErrorToString(frame.error_code) << " "
            << base::Escaped{frame.error_details};
  CloseConnection(frame.error_code, /*from_peer=*/true);
  return connected_;
}

bool QuicConnection::OnGoAwayFrame(const QuicGoAwayFrame& frame) {
  LOG_IF(INFO, WITHIN_LOG_RATE()) << Prefix(__func__)
                                  << "GOAWAY_FRAME received with last good stream: "
                                  << frame.last_good_stream_id
                                  << " and error: " << QuicUtils::ErrorToString(frame.error_code)
                                  << " and reason: " << base::Escaped{frame.reason_phrase};
  datagram_went_beyond_handshake_ = true;
  goaway_received_ = true;
  visitor_->OnGoAway(frame);
  should_last_packet_instigate_ack_ = true;
  return connected_;
}

bool QuicConnection::OnWindowUpdateFrame(const QuicWindowUpdateFrame& frame) {
  LOG_IF(INFO, IsPacketHistoryLogEnabled())
      << Prefix(__func__) << "WINDOW_UPDATE_FRAME received for stream: " << frame.stream_id;
  datagram_went_beyond_handshake_ = true;
  visitor_->OnWindowUpdateFrame(frame);
  should_last_packet_instigate_ack_ = true;
  return connected_;
}

bool QuicConnection::OnBlockedFrame(const QuicBlockedFrame& frame) {
  VLOG(1) << Prefix(__func__) << "BLOCKED_FRAME received for stream: " << frame.stream_id;
  datagram_went_beyond_handshake_ = true;
  visitor_->OnBlockedFrame(frame);
  should_last_packet_instigate_ack_ = true;
  return connected_;
}

void QuicConnection::OnPacketComplete() {
  if (!connected_) return ClearLastFrames();
  if (IsPacketHistoryLogEnabled()) LogCompletedPacket();

  MaybeQueueAck();  // First, while a packet that fills a gap still counts as missing.
  if (last_packet_revived_) {
    received_packet_manager_.RecordPacketRevived(last_header_.packet_number);
  } else {
    received_packet_manager_.RecordPacketReceived(last_size_, last_header_,
                                                  time_of_last_received_packet_);
  }
  for (const QuicStopWaitingFrame& frame : last_stop_waiting_frames_) {
    ProcessStopWaitingFrame(frame);
  }
  if (ShouldLastPacketInstigateAck() && received_packet_manager_.HasNewMissingPackets()) {
    ack_queued_ = true;
    ack_alarm_->Cancel();
  }
  ClearLastFrames();
  MaybeCloseIfTooManyOutstandingPackets();
}

// The line counts frames that waited for the end of the packet, which only STOP_WAITING does.
void QuicConnection::LogCompletedPacket() const {
  LOG(INFO) << Prefix("OnPacketComplete") << (last_packet_revived_ ? "Revived" : "Got")
            << " packet " << last_header_.packet_number << " with 0 stream frames, 0 acks, "
            << last_stop_waiting_frames_.size()
            << " stop_waiting, 0 rsts, 0 goaways, 0 window updates, 0 blocked, 0 pings, 0 closes "
            << "for " << connection_id_;
}

void QuicConnection::ClearLastFrames() {
  should_last_packet_instigate_ack_ = false;
  last_stop_waiting_frames_.clear();
}

void QuicConnection::MaybeCloseIfTooManyOutstandingPackets() {
  const auto close = [this](QuicErrorCode error, QuicPacketCount limit) {
    SendConnectionCloseWithDetails(error, base::StringPrintf("More than %lu outstanding.", limit));
  };
  const QuicPacketNumber largest_observed = sent_packet_manager_.largest_observed();
  if (largest_observed > sent_packet_manager_.GetLeastUnacked() + kMaxTrackedPackets) {
    close(QUIC_TOO_MANY_OUTSTANDING_SENT_PACKETS, kMaxTrackedPackets);
  } else if (largest_recorded_packet_ > largest_observed + kMaxUnobservedPackets) {
    close(QUIC_TOO_MANY_OUTSTANDING_SENT_PACKETS, kMaxUnobservedPackets);
  } else if (received_packet_manager_.NumTrackedPackets() > kMaxTrackedPackets) {
    close(QUIC_TOO_MANY_OUTSTANDING_RECEIVED_PACKETS, kMaxTrackedPackets);
  }
}

void QuicConnection::OnFecProtectedPayload(std::string_view payload) {
  if (QuicFecGroup* group = GetFecGroup()) {
    group->Update(last_decrypted_packet_level_, last_header_, payload);
  }
}

void QuicConnection::OnFecData(const QuicFecData& fec) {
  if (QuicFecGroup* group = GetFecGroup()) {
    group->UpdateFec(last_decrypted_packet_level_, last_header_.packet_number, fec);
  }
}

QuicConnection::FecGroupPlace QuicConnection::PlaceOfFecGroup(QuicFecGroupNumber number) const {
  if (number == 0) return FecGroupPlace::kNone;
  if (group_map_.contains(number)) return FecGroupPlace::kKept;
  if (group_map_.size() >= kMaxFecGroups && number < group_map_.begin()->first) {
    return FecGroupPlace::kNone;
  }
  return FecGroupPlace::kNew;
}

// Judged only by where the group would be kept, beside the judgement's own rule: the redundancy
// protects the packets from the group's first up to its own, and with two or more of them missing
// it could revive nothing yet.
bool QuicConnection::FrameChecker::CheckFecPacket(QuicPacketNumber packet_number,
                                                  QuicFecGroupNumber group) {
  if (group >= packet_number) return false;
  const FecGroupPlace place = connection_.PlaceOfFecGroup(group);
  if (place == FecGroupPlace::kNone) return false;
  const QuicPacketCount received =
      place == FecGroupPlace::kKept ? connection_.group_map_.at(group).NumReceivedPackets() : 0;
  return packet_number - group <= received + 1;
}

QuicFecGroup* QuicConnection::GetFecGroup() {
  const QuicFecGroupNumber number = last_header_.fec_group;
  switch (PlaceOfFecGroup(number)) {
    case FecGroupPlace::kNone:
      return nullptr;
    case FecGroupPlace::kKept:
      break;
    case FecGroupPlace::kNew:
      if (group_map_.size() >= kMaxFecGroups) group_map_.erase(group_map_.begin());
      break;
  }
  return &group_map_[number];
}

void QuicConnection::CloseFecGroupsBefore(QuicPacketNumber packet_number) {
  std::erase_if(group_map_, [&](const auto& entry) {
    const auto& [number, group] = entry;
    return number != last_header_.fec_group && group.ProtectsPacketsBefore(packet_number);
  });
}

void QuicConnection::MaybeProcessRevivedPacket() {
  const auto entry = group_map_.find(last_header_.fec_group);
  if (!connected_ || entry == group_map_.end() || !entry->second.CanRevive()) return;

  QuicPacketHeader header;
  char payload[kMaxPacketSize];
  const size_t length = entry->second.Revive(&header, payload, sizeof(payload));
  header.public_header.connection_id = connection_id_;
  header.public_header.connection_id_length = last_header_.public_header.connection_id_length;
  header.public_header.packet_number_length = last_header_.public_header.packet_number_length;
  last_decrypted_packet_level_ = entry->second.effective_encryption_level();
  group_map_.erase(entry);

  last_packet_revived_ = true;
  ++stats_.packets_revived;
  framer_.ProcessRevivedPacket(&header, {payload, length});
}

}  // namespace net
