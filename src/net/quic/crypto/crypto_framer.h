#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/byte_io.h"
#include "base/strings/stringpiece.h"
#include "net/quic/crypto/crypto_handshake_message.h"
#include "net/quic/quic_protocol.h"

namespace net {

class CryptoFramer;

class CryptoFramerVisitorInterface {
 public:
  virtual ~CryptoFramerVisitorInterface() = default;

  virtual void OnError(CryptoFramer* framer) = 0;
  // `message` is valid only during the call.
  virtual void OnHandshakeMessage(const CryptoHandshakeMessage& message) = 0;
};

// Turns handshake messages into bytes and back. Owned by its visitor, on that one's thread.
class CryptoFramer {
 public:
  virtual ~CryptoFramer() = default;

  // Null unless `bytes` is exactly one well-formed message.
  static std::unique_ptr<CryptoHandshakeMessage> ParseMessage(base::StringPiece bytes);

  // Null when the message has too many entries.
  static std::unique_ptr<QuicData> ConstructHandshakeMessage(const CryptoHandshakeMessage& message);

  void set_visitor(CryptoFramerVisitorInterface* visitor) { visitor_ = visitor; }
  QuicErrorCode error() const { return error_; }

  // Completes at most one message and keeps the other bytes for the next call, so the caller
  // must bound what it feeds. After the first error all input is refused.
  bool ProcessInput(base::StringPiece input);

  // For a carrier that delimits messages itself. Anything but exactly one message is the error
  // QUIC_CRYPTO_INVALID_VALUE_LENGTH, and the visitor then sees no message.
  bool ProcessWholeMessage(base::StringPiece input);

  size_t InputBytesRemaining() const { return buffer_.size(); }

 private:
  enum class State { kReadingTag, kReadingNumEntries, kReadingIndex, kReadingValues, kComplete };

  struct IndexEntry {
    QuicTag tag;
    uint32_t length;
  };

  // Advances through the states as far as the bytes reach.
  QuicErrorCode Parse(base::LittleEndianReader& reader);
  QuicErrorCode ReadIndex(base::ByteSpan index);
  void ReadValues(base::ByteSpan values);
  // Parses `input` as one message, into `message_`.
  QuicErrorCode ParseWholeMessage(base::StringPiece input);
  void DeliverMessage();
  bool Fail(QuicErrorCode error);

  CryptoFramerVisitorInterface* visitor_ = nullptr;
  QuicErrorCode error_ = QUIC_NO_ERROR;
  std::string buffer_;
  State state_ = State::kReadingTag;
  CryptoHandshakeMessage message_;
  uint16_t num_entries_ = 0;
  std::vector<IndexEntry> index_;
  uint32_t values_length_ = 0;
};

}  // namespace net
