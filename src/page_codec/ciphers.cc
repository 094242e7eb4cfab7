/*
 * Derives key bytes from a passphrase, makes RC4-style keystreams, XORs buffers and wraps the AES
 * block calls, with no state kept between calls. The hash and the keystream both start from an
 * identity permutation, stir their input into it, and then swap two entries for each byte they put
 * out. XORing with the same keystream twice gives the input back.
 */
#include "page_codec/ciphers.h"

#include <array>
#include <cstring>
#include <numeric>
#include <utility>

namespace page_codec {
namespace {

// Indexed by uint8_t, whose wrap-around is the arithmetic modulo 256.
using Permutation = std::array<uint8_t, 256>;

Permutation Identity() {
  Permutation table;
  std::iota(table.begin(), table.end(), 0);
  return table;
}

// XORs whole words from `offset` on, and returns where they end.
template <typename Word>
size_t XorWords(uint8_t* out, const uint8_t* a, const uint8_t* b, size_t offset, size_t n) {
  // `offset` must not exceed `n`, or the unsigned difference would wrap. Both words are loaded
  // before the store, so `out` may be an input.
  for (; n - offset >= sizeof(Word); offset += sizeof(Word)) {
    Word left, right;
    std::memcpy(&left, a + offset, sizeof(Word));
    std::memcpy(&right, b + offset, sizeof(Word));
    left ^= right;
    std::memcpy(out + offset, &left, sizeof(Word));
  }
  return offset;
}

}  // namespace

void pwHash(const char* text, size_t n, uint8_t* out) {
  Permutation table = Identity();
  if (*text != '\0') {
    const size_t period = strnlen(text, table.size()) + 1;  // The terminator counts.
    uint8_t j = 0;
    for (size_t i = 0; i < table.size(); ++i) {
      j += table[i] + static_cast<uint8_t>(text[i % period]);
      std::swap(table[i], table[j]);
    }
  }
  uint8_t i = 0;
  uint8_t j = 0;
  for (uint8_t& byte : std::span(out, n)) {
    j += table[++i];
    std::swap(table[i], table[j]);
    byte = table[i] + table[j];
  }
}

void xorBuffers(uint8_t* out, const uint8_t* a, const uint8_t* b, size_t n) {
  // Each pass takes what the wider one left: 15 bytes go as 8, then 4, then 3 single ones.
  size_t offset = XorWords<uint64_t>(out, a, b, 0, n);
  offset = XorWords<uint32_t>(out, a, b, offset, n);
  XorWords<uint8_t>(out, a, b, offset, n);
}

void rijndaelKeySetupEnc128(AES_KEY& schedule, const uint8_t* key) {
  AES_set_encrypt_key(key, 128, &schedule);
}

void rijndaelKeySetupEnc256(AES_KEY& schedule, const uint8_t* key) {
  AES_set_encrypt_key(key, 256, &schedule);
}

void rijndaelEncrypt128(const AES_KEY& schedule, const uint8_t* in, uint8_t* out) {
  AES_encrypt(in, out, &schedule);
}

void rijndaelEncrypt256(const AES_KEY& schedule, const uint8_t* in, uint8_t* out) {
  AES_encrypt(in, out, &schedule);
}

void MakeRc4Keystream(std::span<const uint8_t, kRc4KeySize> key, std::span<const uint8_t> vector,
                      std::span<uint8_t> keystream) {
  constexpr int kMixingPasses = 2;
  Permutation table = Identity();
  uint8_t j = 0;
  for (int pass = 0; pass < kMixingPasses; ++pass) {
    for (size_t i = 0; i < table.size(); ++i) {
      // `vector` must not be empty, or the modulo would divide by zero.
      j += table[i] + (key[i] ^ vector[i % vector.size()]);
      std::swap(table[i], table[j]);
    }
  }
  uint8_t i = 0;
  for (uint8_t& byte : keystream) {
    j += table[++i];
    std::swap(table[i], table[j]);
    // The sum is an int, so 200 + 100 must be cut to 44 before it can index the table.
    byte = table[static_cast<uint8_t>(table[i] + table[j])];
  }
}

}  // namespace page_codec
