/*
 * Checks the page codec against known cipher output, expected key texts and its own round trip.
 * Block ciphers are called directly, and key texts are loaded into a bare KeySlot. Whole pages go
 * through a state from MakeCodecState, which sqliteCodecAnySizeChng tells the page size and
 * reserve before sqliteCodecAny transforms a page. The reserve is the page's tail, where the
 * keystream test puts the nonce.
 */
#include "page_codec/codec_state.h"

#include <gtest/gtest.h>

#include "base/byte_io.h"
#include "support/allocations/allocation_counter.h"
#include "support/hex.h"

namespace page_codec {
namespace {

using test::FromHex;

constexpr int kPageSize = 512;

std::string Hex(const uint8_t* bytes, size_t size) {
  return test::ToHex(base::AsChars({bytes, size}));
}

std::vector<uint8_t> Bytes(std::string_view hex) {
  const std::string bytes = FromHex(hex);
  return {bytes.begin(), bytes.end()};
}

TEST(PageCiphers, AesBlocksMatchFips197) {
  const auto key = Bytes("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const auto plain = Bytes("00112233445566778899aabbccddeeff");
  AES_KEY schedule;
  uint8_t block[16];
  // Reads only the first 16 of the 32 key bytes; the 256-bit setup below takes them all and
  // overwrites the same schedule.
  rijndaelKeySetupEnc128(schedule, key.data());
  rijndaelEncrypt128(schedule, plain.data(), block);
  EXPECT_EQ(Hex(block, 16), "69c4e0d86a7b0430d8cdb78070b4c55a");
  rijndaelKeySetupEnc256(schedule, key.data());
  rijndaelEncrypt256(schedule, plain.data(), block);
  EXPECT_EQ(Hex(block, 16), "8ea2b7ca516745bfeafc49904b496089");
}

// The AES rows are the output-feedback vectors of NIST SP 800-38A.
TEST(PageCiphers, KeystreamsMatchKnownVectors) {
  constexpr char kPlain[] = "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51";
  const struct {
    std::string key;
    // The page number's little-endian bytes come before the nonce in the AES initial vector:
    // 0x03020100 gives 00 01 02 03, and the 12 nonce bytes 04 to 0f complete the standard's 16.
    uint32_t pgno;
    const char* nonce;
    const char* input;
    std::string output;
  } kCases[] = {
      {FromHex("2b7e151628aed2a6abf7158809cf4f3c"), 0x03020100, "0405060708090a0b0c0d0e0f", kPlain,
       "3b3fd92eb72dad20333449f8e83cfb4a7789508d16918f03f53c52dac54ed825"},
      {"aes256:" + FromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"),
       0x03020100, "0405060708090a0b0c0d0e0f", kPlain,
       "dc7e84bfda79164b7ecd8486985d38604febdc6740d20b3ac88f6ad82a4fb08d"},
      {"rc4:secret", 2, "01020304", "", "71f213550312a0c3820720e93e02c14a"}};
  for (const auto& c : kCases) {
    const std::vector<uint8_t> nonce = Bytes(c.nonce);
    std::vector<uint8_t> page = Bytes(c.input);
    // Zeros pad the input up to the nonce, 500 bytes for AES and 508 for RC4. The RC4 row has no
    // input, so its output is the bare keystream.
    page.resize(kPageSize - nonce.size());
    page.insert(page.end(), nonce.begin(), nonce.end());
    const CodecStatePtr state = MakeCodecState(c.key.data(), c.key.size());
    sqliteCodecAnySizeChng(state.get(), kPageSize, nonce.size());
    // Both ciphers XOR a keystream, so decrypting plaintext yields the ciphertext of the vectors.
    // The result must be in the caller's own buffer.
    ASSERT_EQ(sqliteCodecAny(state.get(), page.data(), c.pgno, kDecrypt), page.data());
    EXPECT_EQ(Hex(page.data(), c.output.size() / 2), c.output);
  }
}

TEST(PageCiphers, KeyTextChoosesCipherAndMaterial) {
  const std::string hashed = FromHex("6349b18d7adb07987a090ed95d672336");
  // With size -1 an AES passphrase is hashed; with an explicit size its bytes are repeated or cut
  // to fill the key. RC4 material is repeated unhashed even with -1. A prefix with nothing after
  // it counts as AES-128 key material itself, so "rc4:" does not choose RC4.
  const struct {
    const char* key;
    int size;
    Cipher cipher;
    // Counts a hashed key with its prefix, 7 + 32 = 39, but leaves out repeats: "aes256:abc" stays
    // 10.
    int text_length;
    std::string text_start;
  } kCases[] = {{"secret", -1, Cipher::kAes128, 16, hashed},
                {"aes128:secret", -1, Cipher::kAes128, 23, "aes128:" + hashed},
                {"aes256:secret", -1, Cipher::kAes256, 39, "aes256:" + hashed},
                {"aes256:abc", 10, Cipher::kAes256, 10, "aes256:abcabcabcabcabcabcabcabcabcabcab"},
                {"aes128:", 7, Cipher::kAes128, 7, "aes128:aes128:ae"},
                {"rc4:", 4, Cipher::kAes128, 4, "rc4:rc4:rc4:rc4:"},
                {"rc4:abc", -1, Cipher::kRc4, 7, "rc4:abcabc"},
                {"0123456789abcdefXYZ", 19, Cipher::kAes128, 16, "0123456789abcdef"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.key);
    KeySlot slot;
    loadKeyAny(slot, c.key, c.size);
    EXPECT_EQ(slot.cipher, c.cipher);
    EXPECT_EQ(slot.text_length, c.text_length);
    EXPECT_EQ(Hex(slot.text.data(), c.text_start.size()), test::ToHex(c.text_start));
  }

  KeySlot longest, longer;
  loadKeyAny(longest, std::string(256, 'x').c_str(), -1);
  loadKeyAny(longer, (std::string(256, 'x') + "ignored").c_str(), -1);
  EXPECT_EQ(longest.text, longer.text);
}

// The whole passphrase, prefix included, is cut to 256 characters before the hash sees it, so a
// prefixed one hashes 249. The expected keys were worked out apart from this code.
TEST(PageCiphers, ALongPrefixedPassphraseHashesOnlyWhatFitsTheKeyText) {
  std::string material;
  for (int i = 0; i < 300; ++i) material += static_cast<char>('a' + i % 26);
  const struct {
    std::string prefix;
    std::string key;
  } kCases[] = {{"aes128:", FromHex("bb5164ca4dcf7db33803ceb5f7a68158")},
                {"aes256:", FromHex("bb5164ca4dcf7db33803ceb5f7a68158821da2267383f09734b12aa21e"
                                    "08a07c")}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.prefix);
    KeySlot slot;
    loadKeyAny(slot, (c.prefix + material).c_str(), -1);
    // The AES-128 key equals the first 16 bytes of the AES-256 one.
    EXPECT_EQ(Hex(slot.text.data(), c.prefix.size() + c.key.size()), test::ToHex(c.prefix + c.key));
    EXPECT_EQ(slot.text_length, c.prefix.size() + c.key.size());
  }
}

TEST(PageCiphers, AnyLayoutRoundTripsAndAllocatesOnlyWhenPagesGrow) {
  for (const char* key : {"aes128:key", "rc4:key"}) {
    const CodecStatePtr state = MakeCodecState(key, -1);
    // Sizes rise on one state, so each pass has to enlarge the work area left by the last.
    for (const auto& [size, reserve] : {std::pair{512, 255}, {1024, 0}, {4096, 5}, {65536, 12}}) {
      SCOPED_TRACE(testing::Message() << key << " " << size);
      sqliteCodecAnySizeChng(state.get(), size, reserve);
      std::vector<uint8_t> page(size, 'p');
      const uint8_t* output = sqliteCodecAny(state.get(), page.data(), 1, kEncryptForDatabase);
      std::vector<uint8_t> stored(output, output + size);
      EXPECT_EQ(state->work_area.size(), 2u * size + 8);
      EXPECT_NE(stored, page);
      // Bytes 16 to 23 of page 1 stay clear; SQLite's header keeps the page size and reserve count
      // there.
      EXPECT_EQ(Hex(&stored[16], 8), "7070707070707070");

      // Counting starts after the first encryption has grown the work area, so decrypting and
      // journal encryption must reuse it.
      const test::AllocationCounter allocations;
      sqliteCodecAny(state.get(), stored.data(), 1, kDecrypt);
      EXPECT_EQ(stored, page);
      sqliteCodecAny(state.get(), page.data(), 2, kEncryptForJournal);
      EXPECT_EQ(allocations.count(), 0u);
    }
  }
}

}  // namespace
}  // namespace page_codec
