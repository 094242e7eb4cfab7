/*
 * Computes X25519 through OpenSSL's EVP interface, wrapping raw 32-byte keys in EVP_PKEY objects
 * that live for one call and writing results straight into the caller's buffer. The two public
 * functions differ on failure: ScalarMult reports it as an all-zero result, while ScalarBaseMult
 * stops the process.
 */
#include "net/quic/crypto/curve25519.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>

#include "base/logging.h"
#include "net/quic/crypto/openssl_ptr.h"

namespace crypto::curve25519 {
namespace {

using Key = OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;

Key ImportPrivateKey(const uint8_t* bytes) {
  return Key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytes, kBytes));
}

bool Derive(const uint8_t* private_key, const uint8_t* peer_public_key, uint8_t* shared_key) {
  const Key own = ImportPrivateKey(private_key);
  const Key peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public_key, kBytes));
  if (!own || !peer) return false;

  const OpenSslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free> context(EVP_PKEY_CTX_new(own.get(), nullptr));
  // Goes in as the room in the buffer and comes back as the number of bytes written.
  size_t length = kBytes;
  return context && EVP_PKEY_derive_init(context.get()) == 1 &&
         EVP_PKEY_derive_set_peer(context.get(), peer.get()) == 1 &&
         EVP_PKEY_derive(context.get(), shared_key, &length) == 1;
}

}  // namespace

void ScalarMult(const uint8_t* private_key, const uint8_t* peer_public_key, uint8_t* shared_key) {
  if (Derive(private_key, peer_public_key, shared_key)) return;
  ERR_clear_error();  // Or the thread's next failure would report this one.
  // A failed derivation may leave anything in the buffer, so it is overwritten to give callers one
  // value to test for.
  std::fill_n(shared_key, kBytes, 0);
}

void ScalarBaseMult(const uint8_t* private_key, uint8_t* public_key) {
  const Key key = ImportPrivateKey(private_key);
  size_t length = kBytes;
  CHECK(key && EVP_PKEY_get_raw_public_key(key.get(), public_key, &length) == 1);
}

}  // namespace crypto::curve25519
