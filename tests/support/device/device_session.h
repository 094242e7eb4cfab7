#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/quic/crypto/crypto_handshake_message.h"
#include "net/quic/session/quic_crypto_stream.h"
#include "net/quic/session/quic_session.h"
#include "net/quic/session/reliable_quic_stream.h"

namespace test {

class DeviceSession;

// A stream of a test device, which moves what arrives into its session's inbox for that id.
class DeviceStream : public net::ReliableQuicStream {
 public:
  DeviceStream(net::QuicStreamId id, DeviceSession* session);

  void OnDataAvailable() override;
  net::QuicPriority EffectivePriority() const override;

  void Write(std::string_view bytes, bool fin);
  size_t unsent() const { return offered_ - stream_bytes_written(); }

 private:
  DeviceSession& owner_;
  std::string& inbox_;
  uint64_t offered_ = 0;
};

// The QUIC session of a test device. It only notes what happens: the device acts on the notes
// when the connection has finished with a datagram.
class DeviceSession : public net::QuicSession {
 public:
  explicit DeviceSession(std::unique_ptr<net::QuicConnection> connection);

  // Opens the stream if need be; null once it is closed.
  DeviceStream* stream(net::QuicStreamId id);
  void SetReading(bool on);
  bool reading() const { return reading_; }

  std::unique_ptr<net::ReliableQuicStream> CreateIncomingDynamicStream(
      net::QuicStreamId id) override {
    return std::make_unique<DeviceStream>(id, this);
  }
  // Null once the peer's limit of our open streams, or our ids, are used up.
  DeviceStream* CreateOutgoingDynamicStream() override {
    return MayOpenOutgoingStream() ? stream(GetNextStreamId()) : nullptr;
  }
  net::QuicCryptoStream* GetCryptoStream() override { return &crypto_stream_; }
  void OnCryptoHandshakeMessageReceived(const net::CryptoHandshakeMessage& message) override {
    new_answer = message;
  }
  void OnAlternativeDecrypterSuccess() override { new_key_seen = true; }

  // They outlast their streams.
  std::map<net::QuicStreamId, std::string> inboxes;
  std::optional<net::CryptoHandshakeMessage> new_answer;
  bool new_data = false;
  bool new_key_seen = false;

 private:
  net::QuicCryptoStream crypto_stream_{this};
  bool reading_ = true;
};

}  // namespace test
