/*
 * Computes SHA-1 digests through OpenSSL's EVP interface. One context goes through Init, any
 * number of Update calls and Final, which stores the digest; Init must come again before further
 * data. Each OpenSSL failure ends the process through a CHECK.
 */
#include "base/sha1.h"

#include <openssl/evp.h>

#include <algorithm>

#include "base/logging.h"

namespace base {

SecureHashAlgorithm::SecureHashAlgorithm() : context_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
  CHECK(context_);
  Init();
}

// Reuses the allocated context and drops whatever was hashed so far.
void SecureHashAlgorithm::Init() { CHECK(EVP_DigestInit_ex(context_.get(), EVP_sha1(), nullptr)); }

void SecureHashAlgorithm::Update(const void* data, size_t length) {
  CHECK(EVP_DigestUpdate(context_.get(), data, length));
}

void SecureHashAlgorithm::Final() {
  CHECK(EVP_DigestFinal_ex(context_.get(), digest_.data(), nullptr));
}

void SHA1HashBytes(const void* data, size_t length, uint8_t* hash) {
  SecureHashAlgorithm sha1;
  sha1.Update(data, length);
  sha1.Final();
  std::ranges::copy(sha1.Digest(), hash);
}

std::string SHA1HashString(StringPiece text) {
  std::array<uint8_t, SecureHashAlgorithm::kDigestSizeBytes> hash;
  SHA1HashBytes(text.data(), text.size(), hash.data());
  return {hash.begin(), hash.end()};
}

}  // namespace base
