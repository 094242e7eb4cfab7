/*
 * Stretches a secret into key bytes of a requested length by hashing it with a running counter.
 * One loop does the work, and thin wrappers fix its digest so that a plain function pointer can be
 * chosen once by digest and stored.
 */
#include "net/quic/crypto/guomi/sm2/x963_kdf.h"

#include <algorithm>

#include "net/quic/crypto/guomi/sm2/sm2_util.h"

namespace encryption {

void* x963_kdf(const EVP_MD* md, const void* in, size_t in_len, void* out, size_t* out_len) {
  std::span rest(static_cast<uint8_t*>(out), *out_len);
  // Counting starts at 1. For 48 bytes with SHA-256, counter 1 fills 32 bytes and counter 2 the
  // remaining 16; the rest of that block is dropped. A length of zero skips the loop and still
  // succeeds.
  for (uint32_t counter = 1; !rest.empty(); ++counter) {
    uint8_t counter_bytes[sizeof(counter)];
    // The byte order is part of the derivation, so both parties must use big-endian to get the
    // same key.
    base::BigEndianWriter(counter_bytes).Write<uint32_t>(counter);
    const Bytes block = Digest(md, {base::AsBytes(in, in_len), counter_bytes});
    // Blocks written before a failure stay in the output, which must then not be used.
    if (block.empty()) return nullptr;

    const size_t taken = std::min(block.size(), rest.size());
    std::copy_n(block.begin(), taken, rest.begin());
    rest = rest.subspan(taken);
  }
  return out;
}

void* x963_md5kdf(const void* in, size_t in_len, void* out, size_t* out_len) {
  return x963_kdf(EVP_md5(), in, in_len, out, out_len);
}

void* x963_rmd160kdf(const void* in, size_t in_len, void* out, size_t* out_len) {
  return x963_kdf(EVP_ripemd160(), in, in_len, out, out_len);
}

void* x963_sha1kdf(const void* in, size_t in_len, void* out, size_t* out_len) {
  return x963_kdf(EVP_sha1(), in, in_len, out, out_len);
}

void* x963_sha224kdf(const void* in, size_t in_len, void* out, size_t* out_len) {
  return x963_kdf(EVP_sha224(), in, in_len, out, out_len);
}

void* x963_sha256kdf(const void* in, size_t in_len, void* out, size_t* out_len) {
  return x963_kdf(EVP_sha256(), in, in_len, out, out_len);
}

void* x963_sha384kdf(const void* in, size_t in_len, void* out, size_t* out_len) {
  return x963_kdf(EVP_sha384(), in, in_len, out, out_len);
}

void* x963_sha512kdf(const void* in, size_t in_len, void* out, size_t* out_len) {
  return x963_kdf(EVP_sha512(), in, in_len, out, out_len);
}

KDF_FUNC KDF_get_x9_63(const EVP_MD* md) {
  // A null digest takes the default branch and yields null instead of being dereferenced.
  switch (md ? EVP_MD_type(md) : NID_undef) {
    case NID_md5:
      return x963_md5kdf;
    case NID_ripemd160:
      return x963_rmd160kdf;
    case NID_sha1:
      return x963_sha1kdf;
    case NID_sha224:
      return x963_sha224kdf;
    case NID_sha256:
      return x963_sha256kdf;
    case NID_sha384:
      return x963_sha384kdf;
    case NID_sha512:
      return x963_sha512kdf;
    default:
      return nullptr;
  }
}

}  // namespace encryption
