#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "page_codec/ciphers.h"

namespace page_codec {

enum class Cipher : uint8_t { kRc4 = 0, kAes128 = 1, kAes256 = 2 };

// A key, ready for use. A plain value inside a codec state.
struct KeySlot {
  // How many bytes of each page the cipher would like for its nonce.
  int nonce_size() const;

  // Fills `size` bytes, rounded up to whole AES blocks. `vector` is the page number and the nonce.
  void MakeKeystream(std::span<const uint8_t> vector, uint8_t* keystream, size_t size) const;

  // The prefix and the key bytes that were taken, before they were repeated.
  uint16_t text_length = 0;
  bool no_key = true;
  Cipher cipher = Cipher::kRc4;
  uint8_t prefix_length = 0;
  AES_KEY schedule = {};
  // The prefix, then the key at the cipher's full size.
  std::array<uint8_t, 4 + kRc4KeySize> text = {};
};

// `key` is an optional cipher prefix and key material: a zero-terminated passphrase when `nKey` is
// negative, else `nKey` raw bytes. A null or empty key leaves the slot without one.
void loadKeyAny(KeySlot& slot, const void* key, int nKey);

}  // namespace page_codec
