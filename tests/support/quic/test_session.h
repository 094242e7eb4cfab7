#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/quic/crypto/crypto_handshake_message.h"
#include "net/quic/session/quic_crypto_stream.h"
#include "net/quic/session/quic_session.h"
#include "net/quic/session/reliable_quic_stream.h"
#include "support/quic/test_crypters.h"

namespace test {

// A data stream that collects what it receives.
class TestStream : public net::ReliableQuicStream {
 public:
  TestStream(net::QuicStreamId id, net::QuicSession* session, bool reads)
      : ReliableQuicStream(id, session), reads(reads) {}

  void OnDataAvailable() override;
  net::QuicPriority EffectivePriority() const override { return priority; }
  size_t ObjectSize() const override { return sizeof(*this); }

  // Consumes up to `limit` readable bytes.
  std::string Read(size_t limit);

  // Whether it moves data into `received` as it arrives, and closes its read side at the end.
  bool reads;
  net::QuicPriority priority = 4;
  std::string received;
  int data_available_calls = 0;
};

// The handshake's stream of a TestSession, whose handshake a test may end as accepted.
class TestCryptoStream : public net::QuicCryptoStream {
 public:
  using QuicCryptoStream::QuicCryptoStream;
  void Confirm() { SetHandshakeConfirmed(/*accepted=*/true); }
};

// A session of TestStreams, ready for use, that records what it hears. Closed streams stay valid.
class TestSession : public net::QuicSession {
 public:
  explicit TestSession(std::unique_ptr<net::QuicConnection> connection,
                       const net::QuicConfig& config = {});

  // The open stream of that id, created if need be, as the peer's or by number as our own; null
  // once it is closed or when the session refuses it.
  TestStream* stream(net::QuicStreamId id);
  void UseKey(net::QuicTag algorithm, std::string_view key);
  // As when the peer proved its key: the handshake is confirmed.
  void ConfirmHandshake() { crypto_stream_.Confirm(); }

  std::unique_ptr<net::ReliableQuicStream> CreateIncomingDynamicStream(
      net::QuicStreamId id) override;
  TestStream* CreateOutgoingDynamicStream() override;
  net::QuicCryptoStream* GetCryptoStream() override { return &crypto_stream_; }
  void OnCryptoHandshakeMessageReceived(const net::CryptoHandshakeMessage& message) override {
    messages.push_back(message);
  }
  void OnAlternativeDecrypterSuccess() override { ++alternative_decrypter_successes; }

  // The `reads` of new streams.
  bool streams_read = true;
  // Whether CreateIncomingDynamicStream refuses every id.
  bool refuse_streams = false;
  std::vector<net::CryptoHandshakeMessage> messages;
  int alternative_decrypter_successes = 0;

 private:
  TestCryptoStream crypto_stream_{this};
};

}  // namespace test
