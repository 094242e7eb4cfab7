// Handshake messages from a peer: parsed whole, fed in pieces, rendered for the log, and written
// out again, which must give back the message that was read.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "net/quic/crypto/crypto_framer.h"
#include "net/quic/crypto/crypto_handshake_message.h"

namespace {

void Require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "handshake message fault: %s\n", what);
  std::abort();
}

class Collector : public net::CryptoFramerVisitorInterface {
 public:
  void OnError(net::CryptoFramer*) override { ++errors; }
  void OnHandshakeMessage(const net::CryptoHandshakeMessage& message) override {
    ++messages;
    last = message;
  }

  int errors = 0;
  int messages = 0;
  net::CryptoHandshakeMessage last;
};

bool SameMessage(const net::CryptoHandshakeMessage& a, const net::CryptoHandshakeMessage& b) {
  return a.tag() == b.tag() && a.tag_value_map() == b.tag_value_map();
}

// What was read must come back unchanged from its own bytes.
void CheckRewrite(const net::CryptoHandshakeMessage& message) {
  static_cast<void>(message.DebugString());
  const std::unique_ptr<net::QuicData> bytes =
      net::CryptoFramer::ConstructHandshakeMessage(message);
  Require(bytes != nullptr, "a message that was read cannot be written");
  const auto again = net::CryptoFramer::ParseMessage(bytes->AsStringPiece());
  Require(again != nullptr, "a written message cannot be read");
  Require(SameMessage(message, *again), "a message changes when written and read");
}

}  // namespace

// The first byte chooses the size of the pieces fed to the streaming framer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = data[0] % 64 + 1;
  const base::StringPiece input(reinterpret_cast<const char*>(data + 1), size - 1);

  const auto whole = net::CryptoFramer::ParseMessage(input);
  if (whole) CheckRewrite(*whole);

  Collector collector;
  net::CryptoFramer framer;
  framer.set_visitor(&collector);
  Require(framer.ProcessWholeMessage(input) == (whole != nullptr),
          "the two whole-message readers disagree");
  if (whole)
    Require(collector.messages == 1 && SameMessage(collector.last, *whole),
            "the whole-message reader delivers another message");

  Collector streamed;
  net::CryptoFramer stream_framer;
  stream_framer.set_visitor(&streamed);
  for (size_t at = 0; at < input.size(); at += piece) {
    const int before = streamed.messages;
    if (!stream_framer.ProcessInput(input.substr(at, piece))) break;
    if (streamed.messages != before) CheckRewrite(streamed.last);
  }
  // The bytes left behind still complete at most one message for each call.
  while (stream_framer.error() == net::QUIC_NO_ERROR && stream_framer.InputBytesRemaining() > 0) {
    const int before = streamed.messages;
    const size_t remaining = stream_framer.InputBytesRemaining();
    if (!stream_framer.ProcessInput({}) || streamed.messages == before) break;
    CheckRewrite(streamed.last);
    Require(stream_framer.InputBytesRemaining() < remaining, "a message completes from no bytes");
  }
  Require(streamed.errors <= 1, "a framer reports more than one error");
  return 0;
}
