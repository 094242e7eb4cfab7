#pragma once

#include <openssl/evp.h>

#include <cstddef>

namespace encryption {

// The ANSI X9.63 key derivation. Fills `*out_len` bytes and returns `out`, or null on failure.
void* x963_kdf(const EVP_MD* md, const void* in, size_t in_len, void* out, size_t* out_len);

// The same, bound to one digest.
using KDF_FUNC = void* (*)(const void* in, size_t in_len, void* out, size_t* out_len);
void* x963_md5kdf(const void* in, size_t in_len, void* out, size_t* out_len);
void* x963_rmd160kdf(const void* in, size_t in_len, void* out, size_t* out_len);
void* x963_sha1kdf(const void* in, size_t in_len, void* out, size_t* out_len);
void* x963_sha224kdf(const void* in, size_t in_len, void* out, size_t* out_len);
void* x963_sha256kdf(const void* in, size_t in_len, void* out, size_t* out_len);
void* x963_sha384kdf(const void* in, size_t in_len, void* out, size_t* out_len);
void* x963_sha512kdf(const void* in, size_t in_len, void* out, size_t* out_len);

// Null for a digest that has none of these.
KDF_FUNC KDF_get_x9_63(const EVP_MD* md);

}  // namespace encryption
