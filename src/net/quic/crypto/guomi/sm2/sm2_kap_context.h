#pragma once

#include <cstddef>
#include <cstdint>

#include "net/quic/crypto/guomi/sm2/sm2_util.h"
#include "net/quic/crypto/guomi/sm2/x963_kdf.h"

// The SM2 key exchange protocol (GB/T 32918.3), with SHA-256 for every hash and compressed points.
// The functions return 1 for success and 0 for failure.
namespace encryption {

// One party's state in one exchange. Owned by its SM2_kap; one thread at a time.
struct SM2_KAP_CTX {
  const EVP_MD* id_digest_md = nullptr;
  const EVP_MD* kdf_md = nullptr;
  const EVP_MD* checksum_md = nullptr;
  point_conversion_form_t point_form = POINT_CONVERSION_COMPRESSED;
  KDF_FUNC kdf = nullptr;
  bool is_initiator = false;
  bool do_checksum = false;

  EcKey own_key;
  Bytes own_id_digest;
  EcKey peer_key;
  Bytes peer_id_digest;

  const EC_GROUP* group = nullptr;  // That of own_key; null until the context is set up.
  BigNumContext bn_context;
  BigNum order;
  int w = 0;  // How many low bits of an ephemeral x coordinate count.

  // From SM2_KAP_prepare on.
  BigNum t;
  Bytes own_point;

  // From SM2_KAP_compute_key on.
  Bytes expected_checksum;
};

// Releases what the context held before. A failure leaves it empty.
int SM2_KAP_CTX_init(SM2_KAP_CTX* ctx, const EC_KEY* own_key, const EC_KEY* peer_public_key,
                     int is_initiator, int do_checksum);
void SM2_KAP_CTX_cleanup(SM2_KAP_CTX* ctx);

// Draws the ephemeral key and writes its point. `out_len` holds the room on entry.
int SM2_KAP_prepare(SM2_KAP_CTX* ctx, uint8_t* out_point, size_t* out_len);

// With confirmation on, `out_checksum` receives the 32 bytes to send to the peer.
int SM2_KAP_compute_key(SM2_KAP_CTX* ctx, const uint8_t* peer_point, size_t peer_point_len,
                        uint8_t* out_key, size_t key_len, uint8_t* out_checksum,
                        size_t* out_checksum_len);

// Checks the peer's confirmation.
int SM2_KAP_final_check(const SM2_KAP_CTX* ctx, const uint8_t* peer_checksum, size_t len);

// An agreement in one call is not supported: always 0.
int SM2_compute_key();

}  // namespace encryption
