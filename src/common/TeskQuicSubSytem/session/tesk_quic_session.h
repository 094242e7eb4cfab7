#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string_view>

#include "base/memory/weak_ptr.h"
#include "common/TeskQuicSubSytem/hello/tesk_crypto_client_stream.h"
#include "common/TeskQuicSubSytem/hello/tesk_crypto_server_stream.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_data_stream.h"
#include "common/TeskQuicSubSytem/session/tesk_session_observer.h"
#include "net/quic/crypto/crypto_handshake.h"
#include "net/quic/session/quic_session.h"

namespace net {

// The session of every connection, server or client. It makes the streams, installs the keys it is
// given and reports to its observers, which decide. Owned by the server or client connection, on
// that connection's thread. Construct it, call Initialize, then add the observer.
class TeskQuicSession : public QuicSession {
 public:
  // The event with which the client's handshake stream reports a rejection.
  static constexpr CryptoHandshakeEvent kHandshakeRejected = ENCRYPTION_REESTABLISHED;

  TeskQuicSession(std::unique_ptr<QuicConnection> connection, const QuicConfig& config);
  ~TeskQuicSession() override;

  // Not owned. An observer may remove itself from inside a callback.
  void AddObserver(TeskSessionObserver* observer);
  void RemoveObserver(TeskSessionObserver* observer);

  // Null before Initialize; the last two also on the other side's session.
  TeskCryptoStream* crypto_stream() const;
  TeskCryptoClientStream* client_crypto_stream() const { return client_crypto_stream_.get(); }
  TeskCryptoServerStream* server_crypto_stream() const { return server_crypto_stream_.get(); }

  // Opens the next id of ours; null beyond the peer's limit of open streams, and for the stream
  // that takes our last id, which ends the connection as it opens.
  TeskQuicDataStream* createNewStream() { return CreateOutgoingDynamicStream(); }
  TeskQuicDataStream* createNewStream(QuicStreamId id) { return createStreamWithId(id); }
  // Both ends open the fixed ids, so an active stream is returned and announced like a new one.
  // Null for an id that has been closed.
  TeskQuicDataStream* createStreamWithId(QuicStreamId id);
  // The active stream of that id, or null. Unlike GetStream it creates nothing.
  TeskQuicDataStream* FindDataStream(QuicStreamId id);
  // Unlinks a closed stream and frees it from a posted task. False when there is no such stream.
  bool DeleteClosedStream(QuicStreamId id);

  // Keys are cut or zero-padded to 16 bytes; `algorithm` is kAESG or kSM4G. A false result leaves
  // the connection's crypters as they were.
  bool ResetEncrypter(std::string_view key, QuicTag algorithm);
  // Also drops the alternative decrypter.
  bool ResetDecrypter(std::string_view key, QuicTag algorithm);
  // The first packet that only this key opens makes it the decrypter.
  bool ResetAlternativeDecrypter(std::string_view key, QuicTag algorithm);
  bool UpdateAlternativeDecryptKey(std::string_view key, QuicTag algorithm);
  // Encrypter and decrypter together.
  bool ResetConnectionKey(std::string_view key, QuicTag algorithm);

  // Credits the connection's window as data arrives, and lets it grow to 1 GiB. What is credited so
  // before it is read is bounded by system:gap_bytes_limit for the connection and by
  // system:fetch_ahead_total_limit for the process; beyond, data is credited as it is read.
  void EnableLargeConnectionWindow();

  // For what outlives a stream on the session's loop, such as the window that its reader holds
  // back.
  base::WeakPtr<TeskQuicSession> GetWeakPtr() { return weak_factory_.GetWeakPtr(); }

  // For the session's own streams.
  void OnEvtCHLOMessageIn();
  void OnCloseStream(QuicStreamId id);
  void OnTryCloseStream(QuicStreamId id);
  // Runs TryCloseStream in a later task, if the stream is still active then.
  void PostTryCloseStream(QuicStreamId id);
  void PublishSendWindow();
  // The connection's send window as last published. Any thread.
  QuicByteCount published_send_window() const {
    return send_window_.load(std::memory_order_relaxed);
  }

  // QuicSession:
  void OnRstStream(const QuicRstStreamFrame& frame) override;
  void OnWindowUpdateFrame(const QuicWindowUpdateFrame& frame) override;
  void OnConnectionClosed(QuicErrorCode error, bool from_peer) override;
  using QuicSession::OnCongestionWindowChange;
  void OnCongestionWindowChange(uint64_t max_bytes_in_flight) override;
  void OnConnectionTimeoutEvt(QuicErrorCode error) override;
  bool OnConnectionPublicReset(const QuicPublicResetPacket& packet) override;
  void OnPacketHopReceived(QuicPacketNumber packet_number,
                           QuicPacketNumber last_packet_number) override;
  void OnAlternativeDecrypterSuccess() override;
  void OnUnableProcessPacket(QuicErrorCode error, const QuicEncryptedPacket& packet) override;
  void OnKeyExchangeTrigger(int reason) override;
  void OnCryptoHandshakeEvent(CryptoHandshakeEvent event) override;
  std::unique_ptr<ReliableQuicStream> CreateIncomingDynamicStream(QuicStreamId id) override;
  TeskQuicDataStream* CreateOutgoingDynamicStream() override;
  TeskCryptoStream* GetCryptoStream() override;

 private:
  template <typename... Parameters, typename... Arguments>
  void Notify(void (TeskSessionObserver::*callback)(Parameters...), const Arguments&... arguments);
  void FreeUnlinkedStreams() { unlinked_streams_.clear(); }
  void TryCloseStreamById(QuicStreamId id);

  // Volatile, or the compiler would drop the destructor's store.
  volatile uint32_t magic_check_ = 0;
  const bool is_client_;
  std::unique_ptr<TeskCryptoClientStream> client_crypto_stream_;
  std::unique_ptr<TeskCryptoServerStream> server_crypto_stream_;
  QuicCryptoConfig crypto_config_;
  std::set<TeskSessionObserver*> observers_;
  // The peer's new stream while the observers hear of it, before the base class knows it.
  TeskQuicDataStream* arriving_stream_ = nullptr;
  ClosedStreams unlinked_streams_;
  std::atomic<QuicByteCount> send_window_{0};
  base::WeakPtrFactory<TeskQuicSession> weak_factory_{this};
};

}  // namespace net
