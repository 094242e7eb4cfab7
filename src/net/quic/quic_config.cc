/*
 * Holds a connection's transport parameters and moves them into and out of hello messages.
 * QuicConfig sets the defaults and walks its values through HelloValues, in the same order for
 * writing and for reading. Each value looks up its own tag and passes the getter's result to
 * CheckRead, which decides whether absence is an error and fills in the details. Negotiable values
 * settle on one result from one peer hello; fixed ones keep what is sent apart from what was
 * received.
 */
#include "net/quic/quic_config.h"

#include <algorithm>
#include <array>

#include "base/logging.h"
#include "net/quic/crypto/crypto_handshake_message.h"
#include "net/quic/quic_utils.h"

namespace net {
namespace {

constexpr uint32_t kMaxIdleLifetimeSeconds = 600;
constexpr uint32_t kDefaultIdleLifetimeSeconds = 30;
constexpr size_t kDefaultMaxStreams = 500;
constexpr auto kMaxTimeBeforeHandshake = QuicTime::Delta::FromSeconds(10);
constexpr auto kMaxIdleTimeBeforeHandshake = QuicTime::Delta::FromSeconds(5);
constexpr size_t kMaxUndecryptablePackets = 10;
constexpr uint32_t kMinimumFlowControlWindow = 16 * 1024;

// Fills in the details and hands the error back, so a caller can refuse in a single return
// statement.
QuicErrorCode Refuse(QuicErrorCode error, const char* reason, QuicTag tag, std::string* details) {
  *details = reason + QuicUtils::TagToString(tag);
  return error;
}

// Turns a getter's result into the hello's: an absent optional value is no error.
QuicErrorCode CheckRead(QuicErrorCode read, QuicTag tag, QuicConfigPresence presence,
                        std::string* details) {
  if (read == QUIC_NO_ERROR) return QUIC_NO_ERROR;
  // A value that is present but unreadable is an error even when it is optional; only absence is
  // forgiven.
  if (read != QUIC_CRYPTO_MESSAGE_PARAMETER_NOT_FOUND) return Refuse(read, "Bad ", tag, details);
  return presence == PRESENCE_OPTIONAL ? QUIC_NO_ERROR : Refuse(read, "Missing ", tag, details);
}

// Only logs: the getters that call this still return their field, which is 0 or an empty list
// until something is stored.
void LogIfAbsent(bool present, const char* what, QuicTag tag) {
  LOG_IF(ERROR, !present) << "No " << what << " to get for tag:" << QuicUtils::TagToString(tag);
}

uint32_t AtLeastMinimumWindow(const char* kind, uint32_t bytes) {
  // The minimum itself passes: 16384 is kept, while 16383 is logged and raised to 16384.
  if (bytes >= kMinimumFlowControlWindow) return bytes;
  LOG(ERROR) << "Initial " << kind << " flow control receive window (" << bytes
             << ") cannot be set lower than default (" << kMinimumFlowControlWindow << ").";
  return kMinimumFlowControlWindow;
}

}  // namespace

QuicErrorCode ReadUint32(const CryptoHandshakeMessage& peer_hello, QuicTag tag,
                         QuicConfigPresence presence, uint32_t default_value, uint32_t* value,
                         std::string* error_details) {
  CHECK(error_details != nullptr);
  const QuicErrorCode read = peer_hello.GetUint32(tag, value);
  const QuicErrorCode error = CheckRead(read, tag, presence, error_details);
  // The two results differ only when an optional value was absent, which is the one case that
  // takes the default. After an error the default is not stored.
  if (error == QUIC_NO_ERROR && read != QUIC_NO_ERROR) *value = default_value;
  return error;
}

void QuicNegotiableUint32::ToHandshakeMessage(CryptoHandshakeMessage* out) const {
  // Before negotiation this offers the maximum, afterwards it states the agreed value. An end that
  // answers a hello must therefore process that hello before writing its own.
  out->SetValue(tag_, negotiated() ? negotiated_value_ : max_value_);
}

QuicErrorCode QuicNegotiableUint32::ProcessPeerHello(const CryptoHandshakeMessage& peer_hello,
                                                     HelloType hello_type,
                                                     std::string* error_details) {
  CHECK(!negotiated());
  uint32_t value = 0;
  const QuicErrorCode error =
      ReadUint32(peer_hello, tag_, presence_, default_value_, &value, error_details);
  if (error != QUIC_NO_ERROR) return error;
  // A server may only lower what was offered: with a maximum of 600, a client accepts 30 and
  // refuses 601. A client's larger value is no error and is cut down below.
  if (hello_type == SERVER && value > max_value_) {
    return Refuse(QUIC_INVALID_NEGOTIATED_VALUE, "Invalid value received for ", tag_,
                  error_details);
  }
  set_negotiated(true);
  // With a maximum of 100, a client's 500 becomes 100 and its 20 stays 20. The default that stands
  // in for an absent optional value is limited in the same way.
  negotiated_value_ = std::min(value, max_value_);
  return QUIC_NO_ERROR;
}

void QuicNegotiableTag::set(const QuicTagVector& possible, QuicTag default_value) {
  // ReadVector substitutes the default for an absent list, so it has to be a tag that the
  // membership test in ProcessPeerHello accepts.
  CHECK(ContainsQuicTag(possible, default_value));
  possible_values_ = possible;
  default_value_ = default_value;
}

void QuicNegotiableTag::ToHandshakeMessage(CryptoHandshakeMessage* out) const {
  if (negotiated()) {
    out->SetValue(tag_, negotiated_tag_);
  } else {
    out->SetVector(tag_, possible_values_);
  }
}

// For an absent optional list the result points at default_value_ itself, as a list of one. The
// caller does not own it and must use it while this object lives.
QuicErrorCode QuicNegotiableTag::ReadVector(const CryptoHandshakeMessage& peer_hello,
                                            const QuicTag** tags, size_t* count,
                                            std::string* error_details) const {
  const QuicErrorCode read = peer_hello.GetTaglist(tag_, tags, count);
  const QuicErrorCode error = CheckRead(read, tag_, presence_, error_details);
  if (error == QUIC_NO_ERROR && read != QUIC_NO_ERROR) {
    *tags = &default_value_;
    *count = 1;
  }
  return error;
}

QuicErrorCode QuicNegotiableTag::ProcessPeerHello(const CryptoHandshakeMessage& peer_hello,
                                                  HelloType hello_type,
                                                  std::string* error_details) {
  CHECK(!negotiated());
  CHECK(error_details != nullptr);
  const QuicTag* tags = nullptr;
  size_t count = 0;
  const QuicErrorCode error = ReadVector(peer_hello, &tags, &count, error_details);
  if (error != QUIC_NO_ERROR) return error;

  // A server hello carries a choice already made, so it must hold exactly one tag, and one that
  // this end offered. A client hello carries an offer, from which this end picks by its own order
  // of preference.
  if (hello_type == SERVER) {
    if (count != 1 || !ContainsQuicTag(possible_values_, tags[0])) {
      return Refuse(QUIC_INVALID_NEGOTIATED_VALUE, "Invalid ", tag_, error_details);
    }
    negotiated_tag_ = tags[0];
  } else if (!QuicUtils::FindMutualTag(possible_values_, tags, count, QuicUtils::LOCAL_PRIORITY,
                                       &negotiated_tag_, nullptr)) {
    return Refuse(QUIC_CRYPTO_MESSAGE_PARAMETER_NO_OVERLAP, "Unsupported ", tag_, error_details);
  }
  // Set last, so that a refused hello leaves the value unnegotiated.
  set_negotiated(true);
  return QUIC_NO_ERROR;
}

void QuicFixedUint32::SetSendValue(uint32_t value) {
  send_value_ = value;
  has_send_value_ = true;
}

uint32_t QuicFixedUint32::GetSendValue() const {
  LogIfAbsent(has_send_value_, "send value", tag_);
  return send_value_;
}

void QuicFixedUint32::SetReceivedValue(uint32_t value) {
  received_value_ = value;
  has_received_value_ = true;
}

uint32_t QuicFixedUint32::GetReceivedValue() const {
  LogIfAbsent(has_received_value_, "receive value", tag_);
  return received_value_;
}

void QuicFixedUint32::ToHandshakeMessage(CryptoHandshakeMessage* out) const {
  // A value that was never set is left out of the hello, so the peer sees it as absent and not as
  // 0.
  if (has_send_value_) out->SetValue(tag_, send_value_);
}

QuicErrorCode QuicFixedUint32::ProcessPeerHello(const CryptoHandshakeMessage& peer_hello, HelloType,
                                                std::string* error_details) {
  CHECK(error_details != nullptr);
  const QuicErrorCode read = peer_hello.GetUint32(tag_, &received_value_);
  // The flag, not the number, tells whether the peer sent the value, since 0 can be sent too. An
  // absent optional value leaves the flag alone and still succeeds.
  if (read == QUIC_NO_ERROR) has_received_value_ = true;
  return CheckRead(read, tag_, presence_, error_details);
}

void QuicFixedTagVector::SetSendValues(const QuicTagVector& values) {
  send_values_ = values;
  has_send_values_ = true;
}

QuicTagVector QuicFixedTagVector::GetSendValues() const {
  LogIfAbsent(has_send_values_, "send values", tag_);
  return send_values_;
}

void QuicFixedTagVector::SetReceivedValues(const QuicTagVector& values) {
  received_values_ = values;
  has_received_values_ = true;
}

QuicTagVector QuicFixedTagVector::GetReceivedValues() const {
  LogIfAbsent(has_received_values_, "receive value", tag_);
  return received_values_;
}

void QuicFixedTagVector::ToHandshakeMessage(CryptoHandshakeMessage* out) const {
  if (has_send_values_) out->SetVector(tag_, send_values_);
}

QuicErrorCode QuicFixedTagVector::ProcessPeerHello(const CryptoHandshakeMessage& peer_hello,
                                                   HelloType, std::string* error_details) {
  CHECK(error_details != nullptr);
  const QuicTag* tags = nullptr;
  size_t count = 0;
  const QuicErrorCode read = peer_hello.GetTaglist(tag_, &tags, &count);
  if (read != QUIC_NO_ERROR) return CheckRead(read, tag_, presence_, error_details);
  VLOG(1) << "Received Connection Option tags from receiver.";
  has_received_values_ = true;
  // Appended, not assigned: options planted earlier through SetReceivedValues stay in front of
  // those from the hello, and duplicates are kept.
  received_values_.insert(received_values_.end(), tags, tags + count);
  return QUIC_NO_ERROR;
}

QuicConfig::QuicConfig() { SetDefaults(); }

// Calling this again does not undo a negotiation: set() changes only the maximum and the default,
// and GetUint32 goes on returning the negotiated value. Connection options and the other fixed
// values not named here also stay as they are.
void QuicConfig::SetDefaults() {
  idle_lifetime_s_.set(kMaxIdleLifetimeSeconds, kDefaultIdleLifetimeSeconds);
  // Lets a peer's hello turn this on, while it reads as off until then.
  silent_close_.set(1, 0);
  SetMaxStreamsPerConnection(kDefaultMaxStreams, kDefaultMaxStreams);
  max_time_before_crypto_handshake_ = kMaxTimeBeforeHandshake;
  max_idle_time_before_crypto_handshake_ = kMaxIdleTimeBeforeHandshake;
  max_undecryptable_packets_ = kMaxUndecryptablePackets;
  SetInitialStreamFlowControlWindowToSend(kMinimumFlowControlWindow);
  SetInitialSessionFlowControlWindowToSend(kMinimumFlowControlWindow);
}

bool QuicConfig::SetInitialReceivedConnectionOptions(const QuicTagVector& options) {
  // Options that came from a hello or an earlier call are not overwritten.
  if (HasReceivedConnectionOptions()) return false;
  connection_options_.SetReceivedValues(options);
  return true;
}

bool QuicConfig::HasClientSentConnectionOption(QuicTag tag, Perspective perspective) const {
  // The client's options are the received ones on the server but the ones to send on the client.
  // Presence is tested first because the getters log an error when nothing is there.
  if (perspective == IS_SERVER) {
    return HasReceivedConnectionOptions() && ContainsQuicTag(ReceivedConnectionOptions(), tag);
  }
  return HasSendConnectionOptions() && ContainsQuicTag(SendConnectionOptions(), tag);
}

void QuicConfig::SetIdleConnectionStateLifetime(QuicTime::Delta max_idle,
                                                QuicTime::Delta default_idle) {
  // The value travels as a 32-bit count of seconds, so a lifetime has no finer resolution than
  // that.
  idle_lifetime_s_.set(static_cast<uint32_t>(max_idle.ToSeconds()),
                       static_cast<uint32_t>(default_idle.ToSeconds()));
}

QuicTime::Delta QuicConfig::IdleConnectionStateLifetime() const {
  return QuicTime::Delta::FromSeconds(idle_lifetime_s_.GetUint32());
}

void QuicConfig::SetMaxStreamsPerConnection(size_t max_streams, size_t default_streams) {
  max_streams_.set(static_cast<uint32_t>(max_streams), static_cast<uint32_t>(default_streams));
}

void QuicConfig::SetInitialStreamFlowControlWindowToSend(uint32_t bytes) {
  stream_window_.SetSendValue(AtLeastMinimumWindow("stream", bytes));
}

void QuicConfig::SetInitialSessionFlowControlWindowToSend(uint32_t bytes) {
  session_window_.SetSendValue(AtLeastMinimumWindow("session", bytes));
}

// Templated so that one list serves both the const writer and the reader that modifies the values.
// A new parameter must be added here, or it is neither written nor read. The order also decides
// which of several bad values is reported.
template <typename Value, typename Config>
auto QuicConfig::HelloValues(Config& config) {
  return std::to_array<Value*>(
      {&config.idle_lifetime_s_, &config.silent_close_, &config.max_streams_,
       &config.connection_id_bytes_, &config.initial_rtt_us_, &config.stream_window_,
       &config.session_window_, &config.socket_receive_buffer_, &config.connection_options_});
}

void QuicConfig::ToHandshakeMessage(CryptoHandshakeMessage* out) const {
  for (const auto* value : HelloValues<const QuicConfigValue>(*this)) {
    value->ToHandshakeMessage(out);
  }
}

// Runs at most once per configuration, because a negotiated value fails its CHECK on a second
// hello. That also holds after an error, if a negotiable value ahead of the bad one had already
// settled.
QuicErrorCode QuicConfig::ProcessPeerHello(const CryptoHandshakeMessage& peer_hello,
                                           HelloType hello_type, std::string* error_details) {
  CHECK(error_details != nullptr);
  for (auto* value : HelloValues<QuicConfigValue>(*this)) {
    const QuicErrorCode error = value->ProcessPeerHello(peer_hello, hello_type, error_details);
    if (error != QUIC_NO_ERROR) return error;
  }
  return QUIC_NO_ERROR;
}

}  // namespace net
