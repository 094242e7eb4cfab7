#pragma once

#include <memory>
#include <string>

#include "common/TeskQuicSubSytem/hello/tesk_connection_option.h"
#include "net/quic/session/quic_crypto_stream.h"

namespace net {

class TeskQuicSession;

// What the handshake streams of both sides share: options travel in a hello as tagged texts, and
// nothing cryptographic is agreed. Owned by the session, on the connection's thread.
class TeskCryptoStream : public QuicCryptoStream {
 public:
  ~TeskCryptoStream() override;

  // The options of the last hello received; null before the first. A later hello replaces the
  // contents, and the object stays where it is for as long as the stream lives.
  TeskConnectionOption* GetTeskConnectionOption() const { return received_options_.get(); }
  TeskQuicSession* session() const { return session_; }

  QuicPriority EffectivePriority() const override { return 1; }
  void OnError(CryptoFramer*) override {}

 protected:
  explicit TeskCryptoStream(TeskQuicSession* session);

  // Empty before the first hello.
  TeskConnectionOption& received_options();
  void ParseOptions(const CryptoHandshakeMessage& message);
  // Leaves out an option that is unset or too long for a hello.
  static void AddOption(const TeskConnectionOption& options, int number,
                        CryptoHandshakeMessage& message);
  // Ends the handshake and has the session report the result.
  void FinishHandshake(bool accepted);
  // LogPrefix behind the connection's addresses.
  std::string AccessPrefix(const char* operation) const;

 private:
  TeskQuicSession* const session_;
  std::unique_ptr<TeskConnectionOption> received_options_;
};

}  // namespace net
