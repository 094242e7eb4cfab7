/*
 * Runs one party's side of an authenticated key agreement, with all state held in a context that
 * passes through init, prepare, compute_key and, where confirmation is wanted, final_check. Init
 * duplicates both keys and computes their identity digests. Prepare draws a random scalar, hands
 * out its point and keeps the derived secret t, which compute_key combines with the peer's point
 * to feed the key derivation. Both parties must hash the same bytes in the same order, so own and
 * peer values are arranged by role before hashing.
 */
#include "net/quic/crypto/guomi/sm2/sm2_kap_context.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <utility>

#include "net/quic/crypto/guomi/sm2/sm2_identity.h"

namespace encryption {
namespace {

// These bytes keep the two confirmations apart, since the rest of their hash input is the same.
// With equal labels, a party's own confirmation sent back to it would pass the final check.
constexpr uint8_t kResponderChecksumLabel[] = {0x02};
constexpr uint8_t kInitiatorChecksumLabel[] = {0x03};

// Empty on failure.
Bytes IdDigest(const EVP_MD* md, const EC_KEY* key) {
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  if (!SM2_compute_id_digest(md, digest, &length, key)) return {};
  return {digest, digest + length};
}

bool SetUp(SM2_KAP_CTX& ctx, const EC_KEY* own_key, const EC_KEY* peer_key) {
  ctx.id_digest_md = ctx.kdf_md = ctx.checksum_md = EVP_sha256();
  ctx.kdf = KDF_get_x9_63(ctx.kdf_md);

  const EC_GROUP* own_group = EC_KEY_get0_group(own_key);
  const EC_GROUP* peer_group = EC_KEY_get0_group(peer_key);
  // The peer's points are later added and multiplied in our own group, so both keys must lie on
  // the same curve. Any nonzero comparison result, an error included, ends the setup.
  if (!ctx.kdf || !own_group || !peer_group || EC_GROUP_cmp(own_group, peer_group, nullptr) != 0) {
    return false;
  }

  ctx.own_id_digest = IdDigest(ctx.id_digest_md, own_key);
  ctx.peer_id_digest = IdDigest(ctx.id_digest_md, peer_key);
  ctx.own_key.reset(EC_KEY_dup(own_key));
  ctx.peer_key.reset(EC_KEY_dup(peer_key));
  ctx.bn_context.reset(BN_CTX_new());
  ctx.order.reset(BN_dup(EC_GROUP_get0_order(own_group)));
  if (ctx.own_id_digest.empty() || ctx.peer_id_digest.empty() || !ctx.own_key || !ctx.peer_key ||
      !ctx.bn_context || !ctx.order) {
    return false;
  }
  // Borrowed from the duplicate, not from the caller's key, so it stays valid as long as the
  // context holds own_key.
  ctx.group = EC_KEY_get0_group(ctx.own_key.get());
  // Half the bit length of the order, rounded up, less one: a 256-bit order gives 257 / 2 - 1 =
  // 127.
  ctx.w = (BN_num_bits(ctx.order.get()) + 1) / 2 - 1;
  return true;
}

// From 1 to the order less one; null on failure.
BigNum RandomScalar(const BIGNUM* order) {
  BigNum scalar(BN_new());
  // The draw covers 0 to the order less one, so a zero is drawn again.
  do {
    if (!scalar || !BN_priv_rand_range(scalar.get(), order)) return nullptr;
  } while (BN_is_zero(scalar.get()));
  return scalar;
}

// 2^w + (x mod 2^w); null on failure.
BigNum ReducedX(const SM2_KAP_CTX& ctx, const EC_POINT* point) {
  // With w = 4, x = 0x25 becomes 0x35 when bit 4 is set, 0x05 when masked and 0x15 when the bit is
  // set again. Masking clears bit w, hence the second setting.
  BigNum x(BN_new());
  const bool ok =
      x && !EC_POINT_is_at_infinity(ctx.group, point) &&
      EC_POINT_get_affine_coordinates(ctx.group, point, x.get(), nullptr, ctx.bn_context.get()) &&
      // Setting the bit first makes the number long enough to be masked.
      BN_set_bit(x.get(), ctx.w) && BN_mask_bits(x.get(), ctx.w) && BN_set_bit(x.get(), ctx.w);
  return ok ? std::move(x) : nullptr;
}

// t = h * ((d + reduced x * r) mod n); null on failure.
BigNum ComputeT(const SM2_KAP_CTX& ctx, const BIGNUM* r, const EC_POINT* own_point) {
  // Null when the key has no private half, which makes SM2_KAP_prepare fail.
  const BIGNUM* d = EC_KEY_get0_private_key(ctx.own_key.get());
  BN_CTX* scratch = ctx.bn_context.get();
  BigNum t = ReducedX(ctx, own_point);
  const bool ok = d && t && BN_mod_mul(t.get(), t.get(), r, ctx.order.get(), scratch) &&
                  BN_mod_add(t.get(), t.get(), d, ctx.order.get(), scratch) &&
                  BN_mul(t.get(), t.get(), EC_GROUP_get0_cofactor(ctx.group), scratch);
  return ok ? std::move(t) : nullptr;
}

// U = t * (the peer's key + reduced x * the peer's point); nothing at infinity.
std::optional<Coordinates> ComputeSharedPoint(const SM2_KAP_CTX& ctx, const EC_POINT* peer_point) {
  BN_CTX* scratch = ctx.bn_context.get();
  // Both parties reach the same point: the sum in brackets is the peer's d + reduced x * r times
  // the generator, and multiplying by our t adds our own such factor and the cofactor. The order
  // of the two factors does not matter.
  const BigNum x = ReducedX(ctx, peer_point);
  const EcPoint sum(EC_POINT_new(ctx.group));
  const EcPoint shared(EC_POINT_new(ctx.group));
  const bool ok = x && sum && shared &&
                  EC_POINT_mul(ctx.group, sum.get(), nullptr, peer_point, x.get(), scratch) &&
                  EC_POINT_add(ctx.group, sum.get(), sum.get(),
                               EC_KEY_get0_public_key(ctx.peer_key.get()), scratch) &&
                  EC_POINT_mul(ctx.group, shared.get(), nullptr, sum.get(), ctx.t.get(), scratch);
  return ok ? GetCoordinates(ctx.group, shared.get()) : std::nullopt;
}

Bytes Join(std::initializer_list<base::ByteSpan> pieces) {
  Bytes joined;
  for (base::ByteSpan piece : pieces) joined.insert(joined.end(), piece.begin(), piece.end());
  return joined;
}

// Every hash takes the initiator's value before the responder's.
Bytes InitiatorFirst(const SM2_KAP_CTX& ctx, const Bytes& own, const Bytes& peer) {
  return ctx.is_initiator ? Join({own, peer}) : Join({peer, own});
}

// Returns the confirmation to send, empty on failure, and stores the one to expect.
Bytes ComputeChecksums(SM2_KAP_CTX& ctx, const Coordinates& shared, const Bytes& id_digests,
                       const EC_POINT* peer_point) {
  // Our point was kept in its encoded form, so it is decoded to recover y. A failed decode gives
  // null, which GetCoordinates turns into no value.
  const auto own = GetCoordinates(ctx.group, DecodePoint(ctx.group, ctx.own_point).get());
  const auto peer = GetCoordinates(ctx.group, peer_point);
  if (!own || !peer) return {};

  const Bytes points = InitiatorFirst(ctx, Join({own->x, own->y}), Join({peer->x, peer->y}));
  // The inner hash takes x and the outer ones take y, so a matching confirmation shows that the
  // peer has the whole shared point, identities and exchanged points included.
  const Bytes inner = Digest(ctx.checksum_md, {shared.x, id_digests, points});
  const Bytes initiators = Digest(ctx.checksum_md, {kInitiatorChecksumLabel, shared.y, inner});
  const Bytes responders = Digest(ctx.checksum_md, {kResponderChecksumLabel, shared.y, inner});
  if (inner.empty() || initiators.empty() || responders.empty()) return {};

  // Each party computes both values: the initiator sends the one labelled 0x03 and expects the one
  // labelled 0x02, the responder the reverse.
  ctx.expected_checksum = ctx.is_initiator ? responders : initiators;
  return ctx.is_initiator ? initiators : responders;
}

}  // namespace

int SM2_KAP_CTX_init(SM2_KAP_CTX* ctx, const EC_KEY* own_key, const EC_KEY* peer_public_key,
                     int is_initiator, int do_checksum) {
  // Drops t, the point and the expected checksum of an earlier exchange. The keys passed in must
  // not be those the context itself owns, since they would be released here before being
  // duplicated.
  SM2_KAP_CTX_cleanup(ctx);
  ctx->is_initiator = is_initiator;
  ctx->do_checksum = do_checksum;
  if (SetUp(*ctx, own_key, peer_public_key)) return 1;
  SM2_KAP_CTX_cleanup(ctx);
  return 0;
}

// Assigning a fresh context frees the old objects through their deleters. The null group and t
// then make prepare, compute_key and final_check return 0.
void SM2_KAP_CTX_cleanup(SM2_KAP_CTX* ctx) { *ctx = {}; }

int SM2_KAP_prepare(SM2_KAP_CTX* ctx, uint8_t* out_point, size_t* out_len) {
  if (!ctx->group) return 0;
  const BigNum r = RandomScalar(ctx->order.get());
  const EcPoint point(EC_POINT_new(ctx->group));
  if (!r || !point ||
      !EC_POINT_mul(ctx->group, point.get(), r.get(), nullptr, nullptr, ctx->bn_context.get())) {
    return 0;
  }

  // Results stay in locals until nothing can fail, so a failed call leaves the output and any
  // earlier t and point as they were.
  BigNum t = ComputeT(*ctx, r.get(), point.get());
  Bytes encoding = EncodePoint(ctx->group, point.get(), ctx->point_form);
  if (!t || encoding.empty() || encoding.size() > *out_len) return 0;

  std::ranges::copy(encoding, out_point);
  *out_len = encoding.size();
  // t and the point come from the same r and must be replaced together. r itself is not kept.
  ctx->t = std::move(t);
  ctx->own_point = std::move(encoding);
  return 1;
}

int SM2_KAP_compute_key(SM2_KAP_CTX* ctx, const uint8_t* peer_point, size_t peer_point_len,
                        uint8_t* out_key, size_t key_len, uint8_t* out_checksum,
                        size_t* out_checksum_len) {
  // t exists only after a successful prepare, which also implies that the group and keys are set.
  if (!ctx->t) return 0;
  // The encoding of the point at infinity can be decoded, but ReducedX then refuses it.
  const EcPoint point = DecodePoint(ctx->group, {peer_point, peer_point_len});
  if (!point) return 0;
  const std::optional<Coordinates> shared = ComputeSharedPoint(*ctx, point.get());
  if (!shared) return 0;

  const Bytes id_digests = InitiatorFirst(*ctx, ctx->own_id_digest, ctx->peer_id_digest);
  const Bytes secret = Join({shared->x, shared->y, id_digests});
  // The key is written before the confirmation is computed, so a later return of 0 leaves bytes in
  // out_key that the caller must discard.
  if (!ctx->kdf(secret.data(), secret.size(), out_key, &key_len)) return 0;
  if (!ctx->do_checksum) return 1;

  const Bytes checksum = ComputeChecksums(*ctx, *shared, id_digests, point.get());
  if (checksum.empty()) return 0;
  // The length is written but not read as the room available, so the buffer must hold a full
  // SHA-256 digest.
  std::ranges::copy(checksum, out_checksum);
  *out_checksum_len = checksum.size();
  return 1;
}

int SM2_KAP_final_check(const SM2_KAP_CTX* ctx, const uint8_t* peer_checksum, size_t len) {
  if (!ctx->group) return 0;  // An empty context must not pass for one without confirmation.
  if (!ctx->do_checksum) return 1;
  // Stays empty until compute_key has succeeded with confirmation on, so an early check fails.
  const Bytes& expected = ctx->expected_checksum;
  // The lengths are compared first so that the comparison, whose time does not depend on where the
  // bytes differ, stays within both buffers.
  return !expected.empty() && len == expected.size() &&
         CRYPTO_memcmp(peer_checksum, expected.data(), len) == 0;
}

int SM2_compute_key() { return 0; }

}  // namespace encryption
