#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "net/quic/quic_tag.h"

namespace net {

class QuicRandom;

// One party's key pair in a Diffie-Hellman exchange. Immutable, so threads may share it.
class KeyExchange {
 public:
  virtual ~KeyExchange() = default;

  // A fresh key pair of the same kind.
  virtual std::unique_ptr<KeyExchange> NewKeyPair(QuicRandom* rand) const = 0;
  // A failure leaves `shared_key` untouched.
  virtual bool CalculateSharedKey(std::string_view peer_public_value,
                                  std::string* shared_key) const = 0;
  virtual std::string_view public_value() const = 0;
  virtual QuicTag tag() const = 0;
};

}  // namespace net
