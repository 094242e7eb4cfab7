#pragma once

#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>

// The digests that bind an SM2 key to its user. Every key has the default identity.
//
// Unless stated otherwise the result is 1 for success and 0 for failure, and `out` must have room
// for the digest, whose size `out_len` receives.
namespace encryption {

// Only checks the identity's length; it attaches nothing, so SM2_get0_id is always null.
int SM2_set_id(EC_KEY* key, const char* id);
const char* SM2_get0_id(const EC_KEY* key);

// A copy of a text, and its release. Null passes through.
char* sm2_data_dup(const char* text);
void sm2_data_free(char* text);

// Writes the curve's a and b, its generator and the public key. Returns their length, or -1.
int sm2_get_public_key_data(uint8_t* out, size_t out_size, const EC_KEY* key);

// Z, the digest of the identity and the public key data.
int SM2_compute_id_digest(const EVP_MD* md, uint8_t* out, unsigned* out_len, const EC_KEY* key);

// The digest of Z and the message; SM2_digest uses SHA-256 for both.
int SM2_compute_message_digest(const EVP_MD* id_md, const EVP_MD* msg_md, const void* msg,
                               size_t msg_len, uint8_t* out, unsigned* out_len, const EC_KEY* key);
int SM2_digest(const void* msg, size_t msg_len, uint8_t* out, unsigned* out_len, const EC_KEY* key);

// Other identities are not supported: always 0.
int SM2_compute_id_digest_ex();

}  // namespace encryption
