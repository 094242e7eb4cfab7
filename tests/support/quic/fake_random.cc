/*
 * Computes numbers from one 64-bit state, so the seed and the order of calls fix them.
 */
#include "support/quic/fake_random.h"

#include <algorithm>

namespace test {

void FakeRandom::RandBytes(void* data, size_t len) {
  // Each byte uses up a whole number, so eight bytes advance the state eight times.
  std::generate_n(static_cast<uint8_t*>(data), len, [this] { return RandUint64() & 0xFF; });
}

// SplitMix64.
uint64_t FakeRandom::RandUint64() {
  uint64_t mixed = state_ += 0x9E3779B97F4A7C15;
  mixed = (mixed ^ mixed >> 30) * 0xBF58476D1CE4E5B9;
  mixed = (mixed ^ mixed >> 27) * 0x94D049BB133111EB;
  return mixed ^ mixed >> 31;
}

}  // namespace test
