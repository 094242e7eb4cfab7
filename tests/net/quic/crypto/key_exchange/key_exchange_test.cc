/*
 * Checks key agreement over Curve25519 and the lookup of certificates in a built-in common set.
 * The raw multiplication and the exchange objects are held to the RFC 7748 vectors first; freshly
 * drawn keys, which have no known answer, are then checked by having two parties reach the same
 * secret. The certificate test goes both ways, fetching by index and matching the result back to
 * its set hash and index.
 */
#include <gtest/gtest.h>

#include "base/byte_io.h"
#include "net/quic/crypto/common_cert_sets.h"
#include "net/quic/crypto/curve25519_key_exchange.h"
#include "net/quic/crypto/quic_random.h"
#include "support/hex.h"

namespace net {
namespace {

using test::FromHex;
using test::ToHex;

TEST(Curve25519, MultipliesAsRfc7748Shows) {
  // The inputs are deliberately not normalized. The first scalar begins with a5 and ends with c4,
  // so it must be clamped to a0 and 44 inside the multiplication, and the second point ends with
  // 93, whose top bit must be ignored.
  const struct {
    const char *scalar, *point, *product;
  } kCases[] = {{"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
                 "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
                 "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
                {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
                 "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
                 "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"}};
  for (const auto& c : kCases) {
    uint8_t product[32];
    // The strings made by FromHex() last until the end of this statement; pointers taken from them
    // beforehand would dangle.
    crypto::curve25519::ScalarMult(base::AsBytes(FromHex(c.scalar)).data(),
                                   base::AsBytes(FromHex(c.point)).data(), product);
    EXPECT_EQ(ToHex(base::AsChars(product)), c.product);
  }
}

TEST(Curve25519, AgreesAsRfc7748Shows) {
  const struct {
    const char *private_key, *public_value;
  } kParties[] = {{"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
                   "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
                  {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
                   "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"}};
  for (int i = 0; i < 2; ++i) {
    const auto party = Curve25519KeyExchange::New(FromHex(kParties[i].private_key));
    EXPECT_EQ(ToHex(party->public_value()), kParties[i].public_value);
    std::string secret;
    // 1 - i picks the other party, so each side combines its own private key with the other's
    // public value and must reach the same secret.
    ASSERT_TRUE(party->CalculateSharedKey(FromHex(kParties[1 - i].public_value), &secret));
    EXPECT_EQ(ToHex(secret), "4a5a2c0d4eaf78d3bb62920725a17ba97daac1fa1ee86fda5540968d09d91c47");
  }
}

TEST(Curve25519, FreshKeysAreClampedAndAgree) {
  QuicRandom* random = QuicRandom::GetInstance();
  const std::string key = Curve25519KeyExchange::NewPrivateKey(random);
  // Clamping clears the low three bits, making the scalar a multiple of the cofactor 8, and in the
  // last byte clears the top bit and sets the one below it.
  EXPECT_EQ(key.front() & 0x07, 0);
  EXPECT_EQ(key.back() & 0xC0, 0x40);

  const auto a = Curve25519KeyExchange::New(key);
  const auto b = a->NewKeyPair(random);
  EXPECT_NE(a->public_value(), b->public_value());
  std::string secret_a, secret_b;
  ASSERT_TRUE(a->CalculateSharedKey(b->public_value(), &secret_a));
  ASSERT_TRUE(b->CalculateSharedKey(a->public_value(), &secret_b));
  EXPECT_EQ(secret_a, secret_b);
}

TEST(Curve25519, RefusesWrongLengthsAndLowOrderValues) {
  EXPECT_FALSE(Curve25519KeyExchange::New(std::string(31, 'k')));
  EXPECT_FALSE(Curve25519KeyExchange::New(std::string(33, 'k')));

  const auto exchange = Curve25519KeyExchange::New(std::string(32, 'k'));
  // Besides two wrong lengths, these are the points 0 and 1 in little-endian form. Both have low
  // order, so any clamped scalar takes them to an all-zero secret, which must be reported as a
  // failure without touching the output.
  for (const std::string& value :
       {std::string(), std::string(64, 'v'), std::string(32, '\0'), '\1' + std::string(31, '\0')}) {
    std::string secret = "untouched";
    EXPECT_FALSE(exchange->CalculateSharedKey(value, &secret)) << ToHex(value);
    EXPECT_EQ(secret, "untouched");
  }
}

TEST(CommonCertSets, FindsEveryCertificateOfItsSetAndNoOther) {
  constexpr uint64_t kHash = 0xFF715CE4E7E9267B;
  const CommonCertSets* sets = CommonCertSets::GetInstanceQUIC();
  ASSERT_EQ(ToHex(sets->GetCommonHashes()), "7b26e9e7e45c71ff");
  // Set hashes are 8 bytes each in little-endian order. An unknown hash comes first, so matching
  // has to look beyond it.
  const std::string hashes = FromHex("0102030405060708 7b26e9e7e45c71ff");

  uint64_t hash = 0;
  uint32_t index = 0;
  // The set holds indices 0 to 61; asking for 62, or for another set hash, gives an empty view.
  for (uint32_t i = 0; i < 62; ++i) {
    const std::string_view cert = sets->GetCert(kHash, i);
    EXPECT_TRUE(cert.size() >= 897 && cert.size() <= 1770) << i;
    ASSERT_TRUE(sets->MatchCert(cert, hashes, &hash, &index)) << i;
    EXPECT_EQ(std::pair(hash, index), std::pair(kHash, i));
  }
  EXPECT_TRUE(sets->GetCert(kHash, 62).empty());
  EXPECT_TRUE(sets->GetCert(kHash + 1, 0).empty());

  const std::string_view cert = sets->GetCert(kHash, 0);
  // A prefix of a certificate is no match, nor is a whole one when the peer lists just the unknown
  // hash. A list of 17 bytes is refused outright, although the right hash is in it.
  EXPECT_FALSE(sets->MatchCert(cert.substr(0, 500), hashes, &hash, &index));
  EXPECT_FALSE(sets->MatchCert(cert, hashes.substr(0, 8), &hash, &index));
  EXPECT_FALSE(sets->MatchCert(cert, hashes + "x", &hash, &index));
}

}  // namespace
}  // namespace net
