#pragma once

#include <cstddef>
#include <cstdint>

namespace net {

// A source of cryptographically secure random bytes.
class QuicRandom {
 public:
  virtual ~QuicRandom() = default;

  // The operating system's source. Any thread; never destroyed, since protocol threads still run
  // while the process exits.
  static QuicRandom* GetInstance();

  virtual void RandBytes(void* data, size_t len) = 0;
  virtual uint64_t RandUint64() = 0;
  virtual void Reseed(const void* additional_entropy, size_t entropy_len) = 0;
};

}  // namespace net
