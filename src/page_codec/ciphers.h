#pragma once

#include <openssl/aes.h>

#include <cstddef>
#include <cstdint>
#include <span>

// The primitives of the page codec. Stored files depend on every detail of them: neither the hash
// nor the RC4-style stream is textbook RC4.

namespace page_codec {

inline constexpr size_t kRc4KeySize = 256;

// Derives `n` key bytes from a zero-terminated passphrase.
void pwHash(const char* text, size_t n, uint8_t* out);

// `out` may be `a` or `b`.
void xorBuffers(uint8_t* out, const uint8_t* a, const uint8_t* b, size_t n);

void rijndaelKeySetupEnc128(AES_KEY& schedule, const uint8_t* key);
void rijndaelKeySetupEnc256(AES_KEY& schedule, const uint8_t* key);
void rijndaelEncrypt128(const AES_KEY& schedule, const uint8_t* in, uint8_t* out);
void rijndaelEncrypt256(const AES_KEY& schedule, const uint8_t* in, uint8_t* out);

// `vector` is mixed into the key over and over.
void MakeRc4Keystream(std::span<const uint8_t, kRc4KeySize> key, std::span<const uint8_t> vector,
                      std::span<uint8_t> keystream);

}  // namespace page_codec
