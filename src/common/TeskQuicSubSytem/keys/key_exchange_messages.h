#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/byte_io.h"
#include "base/log_rate_limiter.h"
#include "common/TeskQuicSubSytem/keys/key_log.h"

// The transfer messages of a key rotation. Integers are 32 bits, little-endian. A text or nonce
// travels in a slot: its full length, then 32 bytes that hold as much of it as fits. Authentication
// data comes last, as its length and all its bytes.
//
// Parse gives nothing for a message that is cut short, takes at most 32 bytes of a slot whatever
// its length says, and ignores what follows the message.
namespace key_exchange {

inline constexpr uint32_t kNonceLength = 32;

struct KeyExpiredInd {
  uint32_t host_id = 0;

  std::string Serialize() const;
  static std::optional<KeyExpiredInd> Parse(base::ByteSpan message);
};

struct PingWithClientNonce {
  uint32_t host_id = 0;
  std::string client_nonce;

  std::string Serialize() const;
  static std::optional<PingWithClientNonce> Parse(base::ByteSpan message);
};

using ClientSaveDbOkInd = PingWithClientNonce;

struct KeyExchangeReq {
  uint32_t host_id = 0;
  std::string version;
  std::string cipher_suite;
  std::string client_nonce;
  std::string kt_nonce;  // The salt of the transport key.
  std::string ka_nonce;  // The salt of the authentication key.
  std::string ecdh_algorithm;
  std::string public_key;
  std::string auth_data;

  std::string Serialize() const;
  static std::optional<KeyExchangeReq> Parse(base::ByteSpan message);
};

struct KeyExchangeResp {
  uint32_t host_id = 0;
  int32_t result = 0;
  std::string version;
  std::string cipher_suite;
  std::string client_nonce;
  // Unless the result is 0, zeros are written in place of the rest.
  std::string server_nonce;
  std::string ecdh_algorithm;
  std::string public_key;
  std::string auth_data;

  std::string Serialize() const;
  static std::optional<KeyExchangeResp> Parse(base::ByteSpan message);
};

// Parses a received message, and logs that it is dropped when it is cut short.
template <typename Message>
std::optional<Message> ParseOrDrop(const LogPrefix& prefix, const void* data, uint32_t length) {
  std::optional<Message> message = Message::Parse(base::AsBytes(data, length));
  LOG_IF(INFO, !message && WITHIN_LOG_RATE())
      << prefix << " drop truncated message, msg_len: " << length;
  return message;
}

}  // namespace key_exchange
