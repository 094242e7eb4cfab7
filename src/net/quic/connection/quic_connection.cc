// A connection's set-up, keys, hops and end. Its other duties are in quic_connection_*.cc.

#include "net/quic/connection/quic_connection.h"

#include <algorithm>
#include <ostream>
#include <utility>

#include "base/log_rate_limiter.h"
#include "base/logging.h"
#include "net/quic/crypto/crypto_protocol.h"
#include "net/quic/crypto/quic_decrypter.h"
#include "net/quic/crypto/quic_encrypter.h"
#include "net/quic/quic_clock.h"
#include "net/quic/quic_config.h"
#include "net/quic/quic_utils.h"

namespace net {
namespace {

constexpr QuicByteCount kMtuDiscoveryTargetHigh = 1450;
constexpr QuicByteCount kMtuDiscoveryTargetLow = 1430;
// Serves both as the number of the first probe and as the initial gap between probes.
constexpr QuicPacketCount kPacketsBeforeFirstMtuProbe = 100;
constexpr float kShortFecTimeoutRttMultiplier = 0.25f;
// How many congestion windows the peer gets to start on the forward-secure keys by itself.
constexpr QuicPacketCount kWindowsBeforeForwardSecurity = 3;

}  // namespace

// Members initialise in the order the class declares them, and this list relies on it: clock_ must
// exist before stats_ reads the time, and stats_ before the framer and the time fields copy it.
// One clock reading therefore serves as the common start for them all.
QuicConnection::QuicConnection(QuicConnectionId connection_id, const IPEndPoint& peer_address,
                               QuicConnectionHelperInterface* helper,
                               const PacketWriterFactory& writer_factory, bool owns_writer,
                               Perspective perspective, bool is_secure,
                               const QuicVersionVector& supported_versions)
    : connection_id_(connection_id),
      perspective_(perspective),
      is_secure_(is_secure),
      peer_address_(peer_address),
      helper_(helper),
      clock_(helper->GetClock()),
      stats_{.connection_creation_time = clock_->ApproximateNow()},
      framer_(supported_versions, stats_.connection_creation_time, perspective),
      received_packet_manager_(&stats_),
      sent_packet_manager_(perspective, clock_, &stats_, kCubic, kNack, is_secure),
      packet_generator_(connection_id, &framer_, helper->GetRandomGenerator(), this),
      time_of_last_received_packet_(stats_.connection_creation_time),
      time_of_last_sent_new_packet_(stats_.connection_creation_time),
      packets_between_mtu_probes_(kPacketsBeforeFirstMtuProbe),
      next_mtu_probe_at_(kPacketsBeforeFirstMtuProbe) {
  // The factory receives a connection whose members are initialised but which has no visitor,
  // alarms or framer callbacks yet, so Create() may read its identity but must not start traffic.
  writer_ = writer_factory.Create(this);
  // writer_ is the pointer used in either case; owned_writer_ only adds the duty to delete it.
  if (owns_writer) owned_writer_.reset(writer_);
  CreateAlarms();
  VLOG(1) << "new connection, connection_id = 0x" << std::hex << connection_id_ << std::dec << " L"
          << layer_;

  framer_.set_visitor(this);
  framer_.set_received_entropy_calculator(&received_packet_manager_);
  framer_.set_frame_checker(&frame_checker_);
  sent_packet_manager_.set_network_change_visitor(this);
  sent_entropy_manager_.SetConnectionId(connection_id_);
  // Has to follow the creation of the writer, because the limit is taken from writer_.
  SetMaxPacketLength(perspective_ == IS_SERVER ? kDefaultServerMaxPacketSize
                                               : kDefaultMaxPacketSize);
}

QuicConnection::~QuicConnection() = default;

std::ostream& operator<<(std::ostream& os, const QuicConnection::LogPrefix& prefix) {
  const QuicConnection& connection = prefix.connection;
  // Hex sticks to a stream, so decimal is restored for whatever is logged next. Connection 42 at
  // layer 0 on the client gives "[L0Client] connection_id: 0x2a , CloseConnection , ".
  return os << "[L" << connection.layer_
            << (connection.perspective_ == IS_SERVER ? "Server]" : "Client]")
            << " connection_id: 0x" << std::hex << connection.connection_id_ << std::dec << " , "
            << prefix.operation << " , ";
}

void QuicConnection::SetFromConfig(const QuicConfig& config) {
  sent_packet_manager_.SetFromConfig(config);
  if (config.HasReceivedBytesForConnectionId()) {
    packet_generator_.SetConnectionIdLength(config.ReceivedBytesForConnectionId());
  }
  max_undecryptable_packets_ = config.max_undecryptable_packets();

  const auto client_sent = [&](QuicTag option) {
    // Passing our own perspective lets the same question be asked at either end of the connection.
    return config.HasClientSentConnectionOption(option, perspective_);
  };
  if (client_sent(kFSPA)) packet_generator_.set_fec_send_policy(FEC_ALARM_TRIGGER);
  if (client_sent(kFRTT)) {
    packet_generator_.set_rtt_multiplier_for_fec_timeout(kShortFecTimeoutRttMultiplier);
  }
  if (client_sent(kMTUH)) SetMtuDiscoveryTarget(kMtuDiscoveryTargetHigh);
  // Runs after the high target, so a client that sends both options gets the low one.
  if (client_sent(kMTUL)) SetMtuDiscoveryTarget(kMtuDiscoveryTargetLow);
}

void QuicConnection::SetMaxPacketLength(QuicByteCount length) {
  packet_generator_.SetMaxPacketLength(LimitMaxPacketSize(length), /*force=*/false);
}

void QuicConnection::SetMtuDiscoveryTarget(QuicByteCount target) {
  mtu_discovery_target_ = LimitMaxPacketSize(target);
}

// Takes the smallest of the requested length, kMaxPacketSize and what the writer allows towards
// this peer. If the writer allows 1400 and kMaxPacketSize is no smaller, a probe target of 1430
// becomes 1400.
QuicByteCount QuicConnection::LimitMaxPacketSize(QuicByteCount length) const {
  length = std::min(length, kMaxPacketSize);
  // Without a peer address the writer can't be asked, so only the fixed maximum applies.
  if (peer_address_.address().empty()) {
    LOG(ERROR) << Prefix(__func__) << "Attempted to use a connection without a valid peer address";
    return length;
  }
  return std::min(length, writer_->GetMaxPacketSize(peer_address_));
}

QuicPacketCount QuicConnection::MaxPacketsInFlight() const {
  return sent_packet_manager_.EstimateMaxPacketsInFlight(max_packet_length());
}

// Refreshes the derived fields on request and returns a reference to the live statistics, so a
// caller that wants a snapshot must copy them.
const QuicConnectionStats& QuicConnection::GetStats() {
  const RttStats& rtt = *sent_packet_manager_.GetRttStats();
  stats_.min_rtt_us =
      rtt.min_rtt().IsZero() ? rtt.initial_rtt_us() : rtt.min_rtt().ToMicroseconds();
  stats_.srtt_us = rtt.SmoothedOrInitialRtt().ToMicroseconds();
  stats_.estimated_bandwidth = sent_packet_manager_.BandwidthEstimate();
  stats_.max_packet_size = packet_generator_.GetMaxPacketLength();
  stats_.max_received_packet_size = largest_received_packet_size_;
  return stats_;
}

// The visitor is told through two overloads, one taking the time and one the window in bytes. It
// is called without a null check, so it must be set before the window can change.
void QuicConnection::OnCongestionWindowChange() {
  packet_generator_.OnCongestionWindowChange(MaxPacketsInFlight());
  visitor_->OnCongestionWindowChange(clock_->ApproximateNow());
  visitor_->OnCongestionWindowChange(sent_packet_manager_.GetCongestionWindowInBytes());
}

void QuicConnection::OnRttChange() {
  packet_generator_.OnRttChange(sent_packet_manager_.GetRttStats()->SmoothedOrInitialRtt());
}

// Moves every part that counts sent packets to the new numbering together; leaving one behind
// would mix numbers from both sides of the hop. With 200000 the next packet is 200001, position 1
// in its block, which IsPacketNumberHop() recognises.
void QuicConnection::reset_send_packet_number(QuicPacketNumber packet_number) {
  LOG_IF(INFO, WITHIN_LOG_RATE()) << Prefix(__func__)
                                  << " reset send_packet_number: " << packet_number;
  packet_number_of_last_sent_packet_ = packet_number;
  largest_recorded_packet_ = packet_number;
  // Queued packets already carry numbers of the old sequence, so they are dropped rather than
  // written after the hop.
  queued_packets_.clear();
  packet_generator_.packet_number_reset(packet_number);
  sent_entropy_manager_.reset_entropy(packet_number);
  // One higher than the other resets, because this names the first packet that can still be
  // unacknowledged, not the last one used.
  sent_packet_manager_.reset_least_unacked_number(packet_number + 1);
  // Comes last, so that the alarm is judged by the state after the reset.
  SetRetransmissionAlarm();
}

// The receiving counterpart: later packets are compared with this number, and the connection again
// counts as having accepted nothing at the present numbering.
void QuicConnection::reset_recv_packet_number(QuicPacketNumber packet_number) {
  LOG_IF(INFO, WITHIN_LOG_RATE()) << Prefix(__func__)
                                  << " reset recv_packet_number: " << packet_number;
  last_header_.packet_number = packet_number;
  accepted_since_numbering_reset_ = false;
  received_packet_manager_.reset_peer_least_packet_awaiting_ack(packet_number);
  // Groups are keyed by packet numbers of the old sequence, so they can't be completed by packets
  // of the new one.
  group_map_.clear();
}

void QuicConnection::SetEncrypter(EncryptionLevel level, std::unique_ptr<QuicEncrypter> encrypter) {
  packet_generator_.SetEncrypter(level, std::move(encrypter));
  if (level != ENCRYPTION_FORWARD_SECURE) return;
  has_forward_secure_encrypter_ = true;
  // Fixed when the key is installed and not moved by later window changes. If packet 20 was the
  // last sent and 10 packets fit in flight, the result is 20 + 3 * 10 = 50.
  first_required_forward_secure_packet_ =
      packet_number_of_last_sent_packet_ + kWindowsBeforeForwardSecurity * MaxPacketsInFlight();
}

void QuicConnection::SetDecrypter(EncryptionLevel level, std::unique_ptr<QuicDecrypter> decrypter) {
  framer_.SetDecrypter(level, std::move(decrypter));
}

void QuicConnection::SetAlternativeDecrypter(EncryptionLevel level,
                                             std::unique_ptr<QuicDecrypter> decrypter,
                                             bool latch_once_used) {
  framer_.SetAlternativeDecrypter(level, std::move(decrypter), latch_once_used);
}

// The level is held both here and in the generator; changing it through this method keeps the two
// equal.
void QuicConnection::SetDefaultEncryptionLevel(EncryptionLevel level) {
  encryption_level_ = level;
  packet_generator_.set_encryption_level(level);
}

void QuicConnection::OnHandshakeComplete() {
  sent_packet_manager_.SetHandshakeConfirmed();
  // The server's hello is acknowledged at once, so that it is not sent again.
  if (connected_ && perspective_ == IS_CLIENT && !ack_queued_) {
    // The alarm may already be set for a later time, so it is cancelled before being set to now.
    // The acknowledgement then leaves from the alarm, not from inside this call.
    ack_alarm_->Cancel();
    ack_alarm_->Set(clock_->ApproximateNow());
  }
}

void QuicConnection::OnKeyExchangeTrigger(int32_t code) {
  // With no write in progress the visitor can answer by sending straight away.
  if (!writing_packet_) return visitor_->OnKeyExchangeTrigger(code);
  // Waiting until the packet is recorded is not enough: the stream whose write made the packet
  // moves its offset only when that write returns.
  held_key_exchange_trigger_ = code;
  ScheduleResumeWrites();
}

void QuicConnection::SendConnectionClose(QuicErrorCode error) {
  SendConnectionCloseWithDetails(error, std::string());
}

void QuicConnection::SendConnectionCloseWithDetails(QuicErrorCode error,
                                                    const std::string& details) {
  // These two errors close the connection locally without telling the peer; every other error
  // first goes to SendConnectionClosePacket().
  if (error != QUIC_INVALID_ACK_DATA && error != QUIC_CRYPTO_HANDSHAKE_STATELESS_REJECT) {
    SendConnectionClosePacket(error, details);
  }
  CloseConnection(error, /*from_peer=*/false);
}

void QuicConnection::SendConnectionClosePacket(QuicErrorCode error, const std::string& details) {
  VLOG(1) << Prefix(__func__) << "Force closing with error " << QuicUtils::ErrorToString(error)
          << " (" << error << ") " << details << " silent_close_enabled_ " << silent_close_enabled_;
  // Silence covers idle time-outs only; other errors still produce a close frame.
  if (silent_close_enabled_ && error == QUIC_CONNECTION_TIMED_OUT) return;

  // The close waits neither for queued packets nor for a write from which it was called.
  queued_packets_.clear();
  writing_packet_ = false;
  // Asks for an acknowledgement to share the packet with the close frame. The bundler lives to the
  // end of the function, so it ends after the explicit flush.
  ScopedPacketBundler bundler(this, SEND_ACK);
  packet_generator_.AddControlFrame(QuicConnectionCloseFrame{error, details});
  packet_generator_.FlushAllQueuedFrames();
}

void QuicConnection::CloseConnection(QuicErrorCode error, bool from_peer) {
  if (!connected_) {
    VLOG(1) << Prefix(__func__) << "Connection is already closed.";
    return;
  }
  // Cleared before the visitor is called, so a close requested from within its callback returns at
  // the check above and isn't reported twice.
  connected_ = false;
  // A close without a visitor would go unnoticed by the session, so it ends the process instead.
  CHECK(visitor_ != nullptr);
  CancelAllTimer();
  // Last, when the alarms are cancelled and the state is final, since the visitor may call back
  // into the connection.
  visitor_->OnConnectionClosed(error, from_peer);
}

}  // namespace net
