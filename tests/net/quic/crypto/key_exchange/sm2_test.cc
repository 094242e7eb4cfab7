/*
 * Tests the SM2 key agreement, its curve setup and the X9.63 key derivation. An exchange has a
 * fixed order: take the peer's public key and produce an ephemeral point, swap points, compute key
 * and checksum, and then check the peer's checksum. The tests run that order twice on the same
 * objects, break it on purpose, and finally replace the random parts of a context with fixed
 * values to compare against known answers.
 */
#include <gtest/gtest.h>

#include "net/quic/crypto/guomi/sm2/sm2_identity.h"
#include "net/quic/crypto/guomi/sm2/sm2_kap.h"
#include "support/hex.h"

namespace encryption {
namespace {

using test::FromHex;

std::string Hex(base::ByteSpan bytes) { return test::ToHex(base::AsChars(bytes)); }

// One side of an exchange with its outputs. The public key is fixed at construction, while point,
// key and checksum are overwritten in each exchange.
struct Party {
  explicit Party(bool is_initiator) {
    EXPECT_TRUE(kap.SM2_kap_Init(0, is_initiator));
    kap.SM2_kap_GetPubKey(&public_key);
  }
  bool Accepts(const std::string& peer_checksum) const {
    return SM2_KAP_final_check(kap.context(), base::AsBytes(peer_checksum).data(),
                               peer_checksum.size());
  }

  SM2_kap kap;
  std::string public_key, point, key, checksum;
};

// BN_hex2bn() allocates the number because the pointer is null; the returned BigNum then owns it.
BigNum Number(const char* hex) {
  BIGNUM* number = nullptr;
  BN_hex2bn(&number, hex);
  return BigNum(number);
}

// Derives the public point as the private number times the group's generator. The group has to be
// set before the other two, which depend on it. The setters copy their arguments, so the local
// number and point may be freed on return.
EcKey KeyPair(const EC_GROUP* group, const char* private_hex) {
  EcKey key(EC_KEY_new());
  const BigNum d = Number(private_hex);
  const EcPoint point(EC_POINT_new(group));
  EC_POINT_mul(group, point.get(), d.get(), nullptr, nullptr, nullptr);
  EC_KEY_set_group(key.get(), group);
  EC_KEY_set_private_key(key.get(), d.get());
  EC_KEY_set_public_key(key.get(), point.get());
  return key;
}

TEST(Sm2, BothPartiesDeriveOneKeyAndConfirmItInEachExchange) {
  Party a(true), b(false);
  std::string earlier_key;
  for (int exchange = 0; exchange < 2; ++exchange) {
    ASSERT_TRUE(a.kap.SM2_kap_GetPub_R(b.public_key, &a.point));
    ASSERT_TRUE(b.kap.SM2_kap_GetPub_R(a.public_key, &b.point));
    // A compressed point: one prefix byte and a 32-byte x coordinate.
    EXPECT_EQ(a.point.size(), 33u);
    // No checksum may be accepted before this exchange has its key. In the second round b.checksum
    // is the one that was accepted in the first, so starting anew must drop the old state.
    EXPECT_FALSE(a.Accepts(b.checksum));
    ASSERT_TRUE(a.kap.SM2_kap_CalculateSharedKey(b.point, &a.key, &a.checksum));
    ASSERT_TRUE(b.kap.SM2_kap_CalculateSharedKey(a.point, &b.key, &b.checksum));

    EXPECT_EQ(a.key.size(), 32u);
    EXPECT_EQ(a.key, b.key);
    // std::exchange() returns the previous round's key while storing the new one, so the second
    // round proves that a repeated exchange does not reuse a key.
    EXPECT_NE(a.key, std::exchange(earlier_key, a.key));
    EXPECT_TRUE(a.Accepts(b.checksum));
    EXPECT_TRUE(b.Accepts(a.checksum));
    // The two directions have different checksums, so a party's own one sent back to it is
    // refused.
    EXPECT_FALSE(a.Accepts(a.checksum));
    EXPECT_FALSE(a.Accepts(b.checksum.substr(0, 31)));
  }
}

TEST(Sm2, RefusesBadPointsAndStepsOutOfOrder) {
  Party a(true), b(false);
  // Has the length and prefix of a compressed point, with x = 2, so neither can be the reason for
  // its refusal.
  const std::string off_curve = '\2' + std::string(31, '\0') + '\2';
  EXPECT_FALSE(a.kap.SM2_kap_CalculateSharedKey(b.public_key, &a.key, &a.checksum));
  EXPECT_FALSE(a.Accepts(std::string(32, '\0')));
  EXPECT_FALSE(a.kap.SM2_kap_GetPub_R('\4' + std::string(64, 'k'), &a.point));
  EXPECT_FALSE(a.kap.SM2_kap_GetPub_R(off_curve, &a.point));

  ASSERT_TRUE(a.kap.SM2_kap_GetPub_R(b.public_key, &a.point));
  // A single zero byte is the standard encoding of the point at infinity.
  const std::string infinity(1, '\0');
  for (const std::string& point : {off_curve, infinity, std::string()}) {
    EXPECT_FALSE(a.kap.SM2_kap_CalculateSharedKey(point, &a.key, &a.checksum));
  }
}

// The answers were computed apart from this code, with private keys 0x1111 and 0x2222 and
// ephemeral keys 0x3333 and 0x4444.
TEST(Sm2, MatchesKnownAnswers) {
  Party curve(true);
  ASSERT_TRUE(curve.kap.SM2_kap_GetPub_R(curve.public_key, &curve.point));
  const EcKey own = KeyPair(curve.kap.context()->group, "1111");
  const EcKey peer = KeyPair(curve.kap.context()->group, "2222");

  uint8_t digest[32];
  unsigned digest_size = 0;
  // The standard stores the length of the ID in bits as a 16-bit number. 8192 bytes are 65536
  // bits, one more than fits.
  EXPECT_EQ(SM2_set_id(own.get(), std::string(8192, 'i').c_str()), 0);
  EXPECT_EQ(SM2_set_id(own.get(), "ignored"), 1);
  ASSERT_EQ(SM2_digest("abc", 3, digest, &digest_size, own.get()), 1);
  EXPECT_EQ(Hex(digest), "86a017d5a8ffae057cd47c916d10c402be9666257ff84b1adf3c052765da1539");

  SM2_KAP_CTX ctx;
  ASSERT_EQ(SM2_KAP_CTX_init(&ctx, own.get(), peer.get(), /*is_initiator=*/1, /*do_checksum=*/1),
            1);
  const std::string own_point =
      FromHex("021c273a579207d534e9240d75de08ab2995d9f13a2cfdea153400679cee971256");
  const std::string peer_point =
      FromHex("025a075afec63cc51a7cc9f0472020a4b7b8c116b2074230c071c1b1c8d1018ccc");
  // Overrides the values drawn at random. t is the private key plus the ephemeral key times the
  // low half of the own x coordinate, whose top bit is set: 0x1111 + 0x3333 * 0x95d9...1256,
  // ending in da33. It has to change together with own_point.
  ctx.t = Number("1df84579a58d8c37db9570b8e7cba0bfda33");
  ctx.own_point.assign(own_point.begin(), own_point.end());

  uint8_t key[32], checksum[32];
  size_t checksum_size = 0;
  ASSERT_EQ(SM2_KAP_compute_key(&ctx, base::AsBytes(peer_point).data(), peer_point.size(), key,
                                sizeof(key), checksum, &checksum_size),
            1);
  EXPECT_EQ(Hex(key), "a0699ae5d829454a82fd28939de303332a61b407985710306fe86fdf381ebe36");
  EXPECT_EQ(Hex(checksum), "8cf623993c6483b5c4c0fed9f9c608d40b6efc1cad3755a757deccff228820ac");
  // The checksum that the peer has to send, kept in the context for the final check.
  EXPECT_EQ(Hex(ctx.expected_checksum),
            "65b0dda482b8a10bdc7d859c6d46a267ca86421d60a106d6270e7dcb22159bec");
}

TEST(Sm2, BuildsBinaryCurvesAndRefusesAGeneratorOffTheCurve) {
  // y^2 + xy = x^3 + 1 over GF(2^4) holds (1, 0), of order 4, and not (1, 2).
  EXPECT_TRUE(SM2_kap::new_ec_group(0, "13", "0", "1", "1", "0", "4", "4"));
  // The field polynomial 0x13 is x^4 + x + 1. At x = 1 the curve equation becomes y^2 + y = 0,
  // while y = 2 gives 4 + 2 = 6 in this field.
  EXPECT_FALSE(SM2_kap::new_ec_group(0, "13", "0", "1", "1", "2", "4", "4"));
}

TEST(X963Kdf, MatchesTheNistVectorAndRunsOnIntoTheNextBlock) {
  const std::string z = FromHex("96c05619d56c328ab95fe84b18264b08725b85e33fd34f08");
  // One byte more than a SHA-256 digest, so the last byte comes from a second block with the
  // counter advanced. The published vector covers the first 16 bytes.
  uint8_t key[33];
  size_t size = sizeof(key);
  ASSERT_EQ(KDF_get_x9_63(EVP_sha256())(z.data(), z.size(), key, &size), key);
  EXPECT_EQ(Hex({key, 16}), "443024c3dae66b95e6f5670601558f71");
  EXPECT_EQ(key[32], 0xC8);

  for (const EVP_MD* md :
       {EVP_md5(), EVP_ripemd160(), EVP_sha1(), EVP_sha224(), EVP_sha384(), EVP_sha512()}) {
    uint8_t expected[33];
    ASSERT_TRUE(x963_kdf(md, z.data(), z.size(), expected, &size));
    ASSERT_TRUE(KDF_get_x9_63(md)(z.data(), z.size(), key, &size));
    EXPECT_EQ(Hex(key), Hex(expected));
  }
  // There is no ready-made function for SM3, so the lookup gives null and callers have to check
  // for it.
  EXPECT_EQ(KDF_get_x9_63(EVP_sm3()), nullptr);
}

}  // namespace
}  // namespace encryption
