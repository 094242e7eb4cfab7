#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "net/quic/crypto/curve25519.h"
#include "net/quic/crypto/key_exchange.h"

namespace net {

// An X25519 key pair. Owned by whoever made it; immutable, so threads may share it.
class Curve25519KeyExchange : public KeyExchange {
 public:
  using Key = std::array<uint8_t, crypto::curve25519::kBytes>;

  explicit Curve25519KeyExchange(const Key& private_key);
  ~Curve25519KeyExchange() override;

  // Null unless the key has 32 bytes.
  static std::unique_ptr<Curve25519KeyExchange> New(std::string_view private_key);
  static std::string NewPrivateKey(QuicRandom* rand);

  std::unique_ptr<KeyExchange> NewKeyPair(QuicRandom* rand) const override;
  // Refuses a value of the wrong length, and one of low order, which would force a known secret.
  bool CalculateSharedKey(std::string_view peer_public_value,
                          std::string* shared_key) const override;
  std::string_view public_value() const override;
  QuicTag tag() const override;

 private:
  Key private_key_;
  Key public_key_;
};

}  // namespace net
