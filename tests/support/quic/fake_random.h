#pragma once

#include <cstdint>

#include "net/quic/crypto/quic_random.h"

namespace test {

// A repeatable stream of well-mixed numbers.
class FakeRandom : public net::QuicRandom {
 public:
  explicit FakeRandom(uint64_t seed = 1) : state_(seed) {}

  void RandBytes(void* data, size_t len) override;
  uint64_t RandUint64() override;
  void Reseed(const void*, size_t) override {}

  // From 0 up to but not including `bound`.
  uint64_t Below(uint64_t bound) { return RandUint64() % bound; }

 private:
  uint64_t state_;
};

}  // namespace test
