/*
 * Holds one X25519 key pair in fixed arrays and turns a peer's public value into a shared secret.
 * Lengths are checked where strings come in, because the curve functions take bare pointers and
 * assume 32 bytes. NewKeyPair chains NewPrivateKey and New, and the constructor derives the public
 * half, so the two halves match.
 */
#include "net/quic/crypto/curve25519_key_exchange.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "base/byte_io.h"
#include "net/quic/crypto/crypto_protocol.h"
#include "net/quic/crypto/quic_random.h"

namespace net {

using crypto::curve25519::kBytes;

Curve25519KeyExchange::Curve25519KeyExchange(const Key& private_key) : private_key_(private_key) {
  crypto::curve25519::ScalarBaseMult(private_key_.data(), public_key_.data());
}

Curve25519KeyExchange::~Curve25519KeyExchange() {
  // A plain fill just before the object dies could be optimised away; this one is not.
  OPENSSL_cleanse(private_key_.data(), private_key_.size());
}

std::unique_ptr<Curve25519KeyExchange> Curve25519KeyExchange::New(std::string_view private_key) {
  if (private_key.size() != kBytes) return nullptr;
  Key key;
  std::copy_n(private_key.begin(), kBytes, key.begin());
  return std::make_unique<Curve25519KeyExchange>(key);
}

std::string Curve25519KeyExchange::NewPrivateKey(QuicRandom* rand) {
  Key key;
  rand->RandBytes(key.data(), key.size());
  // The clamping of RFC 7748.
  key.front() &= 0xF8;
  // Clears the top bit and sets the one below it: 0xFF becomes 0x7F and 0x00 becomes 0x40.
  key.back() = (key.back() & 0x7F) | 0x40;
  return std::string(base::AsChars(key));
}

std::unique_ptr<KeyExchange> Curve25519KeyExchange::NewKeyPair(QuicRandom* rand) const {
  return New(NewPrivateKey(rand));
}

bool Curve25519KeyExchange::CalculateSharedKey(std::string_view peer_public_value,
                                               std::string* shared_key) const {
  if (peer_public_value.size() != kBytes) return false;
  Key secret;
  crypto::curve25519::ScalarMult(private_key_.data(), base::AsBytes(peer_public_value).data(),
                                 secret.data());
  // ScalarMult has no return value, so zeros are the only sign of failure. The comparison takes
  // the same time wherever the bytes differ, and on a refusal *shared_key keeps its old content.
  if (CRYPTO_memcmp(secret.data(), Key{}.data(), kBytes) == 0) return false;
  *shared_key = base::AsChars(secret);
  return true;
}

std::string_view Curve25519KeyExchange::public_value() const { return base::AsChars(public_key_); }

QuicTag Curve25519KeyExchange::tag() const { return kC255; }

}  // namespace net
