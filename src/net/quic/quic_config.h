#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "net/quic/crypto/crypto_protocol.h"
#include "net/quic/quic_protocol.h"
#include "net/quic/quic_time.h"

namespace net {

class CryptoHandshakeMessage;

// Whether the peer's hello must hold a value.
enum QuicConfigPresence { PRESENCE_OPTIONAL = 0, PRESENCE_REQUIRED = 1 };

// The kind of hello being processed: the server processes a CLIENT hello.
enum HelloType { CLIENT = 0, SERVER = 1 };

// Reads a 32-bit value of a hello; an absent optional one reads as `default_value`.
QuicErrorCode ReadUint32(const CryptoHandshakeMessage& peer_hello, QuicTag tag,
                         QuicConfigPresence presence, uint32_t default_value, uint32_t* value,
                         std::string* error_details);

// One transport parameter, which knows how it travels in a hello. Part of a QuicConfig.
class QuicConfigValue {
 public:
  QuicConfigValue(QuicTag tag, QuicConfigPresence presence) : tag_(tag), presence_(presence) {}
  virtual ~QuicConfigValue() = default;

  virtual void ToHandshakeMessage(CryptoHandshakeMessage* out) const = 0;
  virtual QuicErrorCode ProcessPeerHello(const CryptoHandshakeMessage& peer_hello,
                                         HelloType hello_type, std::string* error_details) = 0;

 protected:
  QuicTag tag_;
  QuicConfigPresence presence_;
};

// A parameter on which both ends agree. It takes exactly one peer hello.
class QuicNegotiableValue : public QuicConfigValue {
 public:
  using QuicConfigValue::QuicConfigValue;

  bool negotiated() const { return negotiated_; }
  void set_negotiated(bool negotiated) { negotiated_ = negotiated; }

 private:
  bool negotiated_ = false;
};

// Agrees on the smaller of the two ends' maxima.
class QuicNegotiableUint32 : public QuicNegotiableValue {
 public:
  using QuicNegotiableValue::QuicNegotiableValue;

  void set(uint32_t max_value, uint32_t default_value) {
    max_value_ = max_value;
    default_value_ = default_value;
  }
  uint32_t GetUint32() const { return negotiated() ? negotiated_value_ : default_value_; }

  void ToHandshakeMessage(CryptoHandshakeMessage* out) const override;
  QuicErrorCode ProcessPeerHello(const CryptoHandshakeMessage& peer_hello, HelloType hello_type,
                                 std::string* error_details) override;

 private:
  uint32_t max_value_ = 0;
  uint32_t default_value_ = 0;
  uint32_t negotiated_value_ = 0;
};

// Agrees on the first of the server's tags that the client offers.
class QuicNegotiableTag : public QuicNegotiableValue {
 public:
  using QuicNegotiableValue::QuicNegotiableValue;

  void set(const std::vector<QuicTag>& possible, QuicTag default_value);

  void ToHandshakeMessage(CryptoHandshakeMessage* out) const override;
  QuicErrorCode ProcessPeerHello(const CryptoHandshakeMessage& peer_hello, HelloType hello_type,
                                 std::string* error_details) override;

 private:
  QuicErrorCode ReadVector(const CryptoHandshakeMessage& peer_hello, const QuicTag** tags,
                           size_t* count, std::string* error_details) const;

  QuicTag negotiated_tag_ = 0;
  std::vector<QuicTag> possible_values_;
  QuicTag default_value_ = 0;
};

// A number that each end announces for itself.
class QuicFixedUint32 : public QuicConfigValue {
 public:
  using QuicConfigValue::QuicConfigValue;

  void SetSendValue(uint32_t value);
  bool HasSendValue() const { return has_send_value_; }
  uint32_t GetSendValue() const;

  void SetReceivedValue(uint32_t value);
  bool HasReceivedValue() const { return has_received_value_; }
  uint32_t GetReceivedValue() const;

  void ToHandshakeMessage(CryptoHandshakeMessage* out) const override;
  QuicErrorCode ProcessPeerHello(const CryptoHandshakeMessage& peer_hello, HelloType hello_type,
                                 std::string* error_details) override;

 private:
  uint32_t send_value_ = 0;
  bool has_send_value_ = false;
  uint32_t received_value_ = 0;
  bool has_received_value_ = false;
};

// A list of tags that each end announces for itself.
class QuicFixedTagVector : public QuicConfigValue {
 public:
  using QuicConfigValue::QuicConfigValue;

  void SetSendValues(const std::vector<QuicTag>& values);
  bool HasSendValues() const { return has_send_values_; }
  std::vector<QuicTag> GetSendValues() const;

  void SetReceivedValues(const std::vector<QuicTag>& values);
  bool HasReceivedValues() const { return has_received_values_; }
  std::vector<QuicTag> GetReceivedValues() const;

  void ToHandshakeMessage(CryptoHandshakeMessage* out) const override;
  QuicErrorCode ProcessPeerHello(const CryptoHandshakeMessage& peer_hello, HelloType hello_type,
                                 std::string* error_details) override;

 private:
  std::vector<QuicTag> send_values_;
  bool has_send_values_ = false;
  std::vector<QuicTag> received_values_;
  bool has_received_values_ = false;
};

// The transport parameters of one connection. A plain value; the session keeps its own copy.
// The system's hellos are not run through ProcessPeerHello, so a connection works with the
// defaults and with what its endpoint planted.
class QuicConfig {
 public:
  QuicConfig();

  void SetDefaults();

  QuicTime::Delta max_time_before_crypto_handshake() const {
    return max_time_before_crypto_handshake_;
  }
  QuicTime::Delta max_idle_time_before_crypto_handshake() const {
    return max_idle_time_before_crypto_handshake_;
  }
  size_t max_undecryptable_packets() const { return max_undecryptable_packets_; }

  void SetConnectionOptionsToSend(const std::vector<QuicTag>& options) {
    connection_options_.SetSendValues(options);
  }
  bool HasSendConnectionOptions() const { return connection_options_.HasSendValues(); }
  std::vector<QuicTag> SendConnectionOptions() const { return connection_options_.GetSendValues(); }
  // Plants options as if the peer had sent them. False when some were already received.
  bool SetInitialReceivedConnectionOptions(const std::vector<QuicTag>& options);
  bool HasReceivedConnectionOptions() const { return connection_options_.HasReceivedValues(); }
  std::vector<QuicTag> ReceivedConnectionOptions() const {
    return connection_options_.GetReceivedValues();
  }
  bool HasReceivedConnectionOption(QuicTag tag) const {
    return HasClientSentConnectionOption(tag, IS_SERVER);
  }
  // `perspective` is that of this configuration's own end.
  bool HasClientSentConnectionOption(QuicTag tag, Perspective perspective) const;

  void SetIdleConnectionStateLifetime(QuicTime::Delta max_idle, QuicTime::Delta default_idle);
  QuicTime::Delta IdleConnectionStateLifetime() const;

  void SetSilentClose(bool silent) { silent_close_.set(silent, silent); }
  bool SilentClose() const { return silent_close_.GetUint32() != 0; }

  void SetMaxStreamsPerConnection(size_t max_streams, size_t default_streams);
  uint32_t MaxStreamsPerConnection() const { return max_streams_.GetUint32(); }

  void SetBytesForConnectionIdToSend(uint32_t bytes) { connection_id_bytes_.SetSendValue(bytes); }
  bool HasSetBytesForConnectionIdToSend() const { return connection_id_bytes_.HasSendValue(); }
  bool HasReceivedBytesForConnectionId() const { return connection_id_bytes_.HasReceivedValue(); }
  uint32_t ReceivedBytesForConnectionId() const { return connection_id_bytes_.GetReceivedValue(); }

  void SetInitialRoundTripTimeUsToSend(uint32_t rtt_us) { initial_rtt_us_.SetSendValue(rtt_us); }
  bool HasInitialRoundTripTimeUsToSend() const { return initial_rtt_us_.HasSendValue(); }
  uint32_t GetInitialRoundTripTimeUsToSend() const { return initial_rtt_us_.GetSendValue(); }
  bool HasReceivedInitialRoundTripTimeUs() const { return initial_rtt_us_.HasReceivedValue(); }
  uint32_t ReceivedInitialRoundTripTimeUs() const { return initial_rtt_us_.GetReceivedValue(); }

  // Both windows are raised to 16 KiB when they are smaller.
  void SetInitialStreamFlowControlWindowToSend(uint32_t bytes);
  uint32_t GetInitialStreamFlowControlWindowToSend() const { return stream_window_.GetSendValue(); }
  bool HasReceivedInitialStreamFlowControlWindowBytes() const {
    return stream_window_.HasReceivedValue();
  }
  uint32_t ReceivedInitialStreamFlowControlWindowBytes() const {
    return stream_window_.GetReceivedValue();
  }

  void SetInitialSessionFlowControlWindowToSend(uint32_t bytes);
  uint32_t GetInitialSessionFlowControlWindowToSend() const {
    return session_window_.GetSendValue();
  }
  bool HasReceivedInitialSessionFlowControlWindowBytes() const {
    return session_window_.HasReceivedValue();
  }
  uint32_t ReceivedInitialSessionFlowControlWindowBytes() const {
    return session_window_.GetReceivedValue();
  }

  void SetSocketReceiveBufferToSend(uint32_t bytes) { socket_receive_buffer_.SetSendValue(bytes); }
  bool HasReceivedSocketReceiveBuffer() const { return socket_receive_buffer_.HasReceivedValue(); }
  uint32_t ReceivedSocketReceiveBuffer() const { return socket_receive_buffer_.GetReceivedValue(); }

  bool negotiated() const { return idle_lifetime_s_.negotiated() && max_streams_.negotiated(); }

  void ToHandshakeMessage(CryptoHandshakeMessage* out) const;

  // Stops at the first bad value; the values before it keep what they took.
  QuicErrorCode ProcessPeerHello(const CryptoHandshakeMessage& peer_hello, HelloType hello_type,
                                 std::string* error_details);

 private:
  // Every value of `config` that travels in a hello, in processing order.
  template <typename Value, typename Config>
  static auto HelloValues(Config& config);

  QuicTime::Delta max_time_before_crypto_handshake_ = QuicTime::Delta::Zero();
  QuicTime::Delta max_idle_time_before_crypto_handshake_ = QuicTime::Delta::Zero();
  size_t max_undecryptable_packets_ = 0;
  QuicFixedTagVector connection_options_{kCOPT, PRESENCE_OPTIONAL};
  QuicNegotiableUint32 idle_lifetime_s_{kICSL, PRESENCE_REQUIRED};
  QuicNegotiableUint32 silent_close_{kSCLS, PRESENCE_OPTIONAL};
  QuicNegotiableUint32 max_streams_{kMSPC, PRESENCE_REQUIRED};
  QuicFixedUint32 connection_id_bytes_{kTCID, PRESENCE_OPTIONAL};
  QuicFixedUint32 initial_rtt_us_{kIRTT, PRESENCE_OPTIONAL};
  QuicFixedUint32 stream_window_{kSFCW, PRESENCE_OPTIONAL};
  QuicFixedUint32 session_window_{kCFCW, PRESENCE_OPTIONAL};
  QuicFixedUint32 socket_receive_buffer_{kSRBF, PRESENCE_OPTIONAL};
};

}  // namespace net
