#pragma once

#include <cstdint>

#include "net/quic/crypto/quic_random.h"

namespace net {

// Hands out random bits, drawn 64 at a time. Owned by the packet creator; protocol thread only.
class QuicRandomBoolSource {
 public:
  explicit QuicRandomBoolSource(QuicRandom* random) : random_(random) {}

  bool RandBool() {
    if (bit_mask_ == 0) {
      bit_bucket_ = random_->RandUint64();
      bit_mask_ = 1;
    }
    const bool bit = (bit_bucket_ & bit_mask_) != 0;
    bit_mask_ <<= 1;
    return bit;
  }

 private:
  QuicRandom* const random_;
  uint64_t bit_bucket_ = 0;
  uint64_t bit_mask_ = 0;
};

}  // namespace net
