/*
 * Tests packet encrypters and decrypters as pairs, one pair per algorithm. Seal() and Open() wrap
 * the raw calls with a fixed header and, by default, a fixed packet number, so that a test varies
 * just the plaintext, the output room or the key. Sealed bytes are compared with fixed hex, since
 * a symmetric mistake would survive a round trip. Other tests cover reuse of the keyed contexts:
 * no allocation per packet, recovery after forgeries, and a key that survives a refused
 * replacement.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "base/logging.h"
#include "net/quic/crypto/crypto_protocol.h"
#include "net/quic/quic_utils.h"
#include "support/allocations/allocation_counter.h"
#include "support/hex.h"
#include "support/quic/test_crypters.h"

namespace net {
namespace {

using test::FromHex;
using test::MakeDecrypter;
using test::MakeEncrypter;

constexpr QuicPacketNumber kNumber = 400001;
const std::string kKey = FromHex("000102030405060708090a0b0c0d0e0f");
// Ends with kNumber in little-endian order: 811a0600 is 0x00061A81, or 400001.
const std::string kHeader = FromHex("2c0807060504030201811a0600");
const std::string kPing = FromHex("0007");

// Gives the sealed bytes cut to the reported length, or nothing on failure. room is both the
// buffer size and the limit passed on, so a test can offer too little of it.
std::optional<std::string> Seal(QuicEncrypter& encrypter, const std::string& plaintext,
                                size_t room = kMaxPacketSize, QuicPacketNumber number = kNumber) {
  std::string output(room, '\0');
  size_t length = 0;
  if (!encrypter.EncryptPacket(number, kHeader, plaintext, output.data(), &length, room)) return {};
  return output.substr(0, length);
}

// The counterpart of Seal(): number and header must be those used for sealing, or opening fails
// where the algorithm authenticates them.
std::optional<std::string> Open(QuicDecrypter& decrypter, const std::string& sealed,
                                size_t room = kMaxPacketSize, QuicPacketNumber number = kNumber) {
  std::string output(room, '\0');
  size_t length = 0;
  if (!decrypter.DecryptPacket(number, kHeader, sealed, output.data(), &length, room)) return {};
  return output.substr(0, length);
}

TEST(PacketProtection, SealsAndOpensTheBytesThatPeersSpeak) {
  // Each result is 14 bytes, the 2 of kPing and 12 of overhead. For kNULN the overhead is
  // readable: the packet number in 8 little-endian bytes, then 4 zero bytes, with the plaintext
  // behind it unchanged.
  const std::pair<QuicTag, const char*> kCases[] = {{kAESG, "b314e476652b43a480b385eef55a"},
                                                    {kCC12, "b314e476652b43a480b385eef55a"},
                                                    {kSM4G, "9b3aa729d6c9022ce6f3581d8594"},
                                                    {kNULN, "811a060000000000000000000007"}};
  for (const auto& [algorithm, hex] : kCases) {
    SCOPED_TRACE(hex);
    const auto encrypter = MakeEncrypter(algorithm, kKey);
    const auto decrypter = MakeDecrypter(algorithm, kKey);
    // Earlier packets of any length leave nothing behind in the contexts.
    for (size_t size : {0, 1, 17, 1400}) {
      const std::string plaintext(size, 'x');
      // Both rooms are exact, 12 bytes above the plaintext for sealing and the bare plaintext size
      // for opening, so neither side may demand spare space.
      EXPECT_EQ(Open(*decrypter, *Seal(*encrypter, plaintext, size + 12, 7), size, 7), plaintext);
    }
    EXPECT_EQ(Seal(*encrypter, kPing), FromHex(hex));
    EXPECT_EQ(Open(*decrypter, FromHex(hex)), kPing);

    std::string buffer = kPing + std::string(12, '\0');
    size_t length = 0;
    // Input and output are the same memory here; the buffer already has the 12 extra bytes that
    // sealing adds.
    ASSERT_TRUE(encrypter->EncryptPacket(kNumber, kHeader, {buffer.data(), kPing.size()},
                                         buffer.data(), &length, buffer.size()));
    EXPECT_EQ(buffer, FromHex(hex)) << "sealed in place";

    // One byte short of the 14 needed, then one short of the 2 for the plaintext, then a packet
    // shorter than the overhead alone.
    EXPECT_FALSE(Seal(*encrypter, kPing, 13));
    EXPECT_FALSE(Open(*decrypter, FromHex(hex), 1));
    EXPECT_FALSE(Open(*decrypter, FromHex(hex).substr(0, 11)));
  }
}

// The contexts are keyed once, so a packet costs no allocation, not even inside the library. SM4
// is left out: the library's HMAC restart copies the keyed digest state to the heap.
TEST(PacketProtection, SealsAndOpensInPlaceWithoutAllocating) {
  for (QuicTag algorithm : {kAESG, kNULN}) {
    const auto encrypter = MakeEncrypter(algorithm, kKey);
    const auto decrypter = MakeDecrypter(algorithm, kKey);
    char packet[kMaxPacketSize], opened[kMaxPacketSize];
    // Leaves just enough space for the sealed packet to fill the whole buffer.
    const size_t plaintext_size = sizeof(packet) - 12;
    std::fill_n(packet, plaintext_size, 'p');
    size_t sealed_size = 0;
    size_t opened_size = 0;
    // Constructed after the crypters, so that their setup is not counted.
    const test::AllocationCounter allocations;
    for (QuicPacketNumber number = 1; number <= 3; ++number) {
      ASSERT_TRUE(encrypter->EncryptPacket(number, kHeader, {packet, plaintext_size}, packet,
                                           &sealed_size, sizeof(packet)));
      ASSERT_TRUE(decrypter->DecryptPacket(number, kHeader, {packet, sealed_size}, opened,
                                           &opened_size, sizeof(opened)));
      // Sealing has overwritten the plaintext, so the opened copy is put back for the next round.
      // After three rounds it must still be the original.
      std::copy_n(opened, opened_size, packet);
    }
    EXPECT_EQ(allocations.count(), 0u) << QuicUtils::TagToString(algorithm);
    EXPECT_EQ(std::string_view(opened, opened_size), std::string(plaintext_size, 'p'));
  }
}

TEST(PacketProtection, RefusesEveryFlippedBitAndLogsFewOfThem) {
  // Static, so that the lambda can count without a capture; one with captures would not convert to
  // a plain function pointer.
  static size_t lines;
  logging::SetLogMessageHandler([](int, const char*, int, size_t, const std::string&) {
    ++lines;
    return true;
  });
  size_t forgeries = 0;
  for (QuicTag algorithm : {kAESG, kSM4G}) {
    const auto decrypter = MakeDecrypter(algorithm, kKey);
    const std::string sealed = *Seal(*MakeEncrypter(algorithm, kKey), kPing);
    // Header and sealed packet have 13 + 14 bytes, which makes 216 flipped bits for each algorithm
    // and 432 forgeries in total. The first 104 fall in the header, which is authenticated
    // although it is not encrypted.
    for (size_t bit = 0; bit < 8 * (kHeader.size() + sealed.size()); ++bit, ++forgeries) {
      std::string datagram = kHeader + sealed;
      // % binds tighter than <<, so this shifts by bit % 8.
      datagram[bit / 8] ^= 1 << bit % 8;
      std::string output = "untouched";
      size_t length = 0;
      EXPECT_FALSE(decrypter->DecryptPacket(kNumber, datagram.substr(0, kHeader.size()),
                                            datagram.substr(kHeader.size()), output.data(), &length,
                                            output.size()));
      // Demanded of kSM4G alone; for kAESG the contents of the output after a failure are left
      // open. The 9 bytes of room exceed the 2 needed, so a refusal cannot be due to space.
      EXPECT_TRUE(algorithm != kSM4G || output == "untouched") << bit;
    }
    // Hundreds of failures in a row must not spoil the keyed context for a genuine packet.
    EXPECT_EQ(Open(*decrypter, sealed), kPing);
  }
  // The handler is global to the process, so it is removed for the tests that follow.
  logging::SetLogMessageHandler(nullptr);
  EXPECT_GT(lines, 0u);
  EXPECT_LT(lines, forgeries / 2);
}

TEST(PacketProtection, RekeysAndKeepsTheKeyWhenANewOneIsRefused) {
  for (QuicTag algorithm : {kAESG, kSM4G}) {
    const std::string expected = *Seal(*MakeEncrypter(algorithm, kKey), kPing);
    const auto encrypter = MakeEncrypter(algorithm, "another 16 bytes");
    const auto decrypter = MakeDecrypter(algorithm, "another 16 bytes");
    // Shows that the first key really differs, so that opening the same bytes later proves the new
    // key took effect.
    EXPECT_FALSE(Open(*decrypter, expected));
    ASSERT_TRUE(encrypter->SetKey(kKey) && decrypter->SetKey(kKey));
    for (const std::string& bad :
         {std::string(3, 'k'), std::string(15, 'k'), std::string(32, 'k')}) {
      // Both sides have to refuse: a true from either one makes the condition true. A refused key
      // or nonce prefix must leave the working one in place, which the two expectations after the
      // loop check.
      EXPECT_FALSE(encrypter->SetKey(bad) || decrypter->SetKey(bad));
      EXPECT_FALSE(encrypter->SetNoncePrefix(bad) || decrypter->SetNoncePrefix(bad));
    }
    EXPECT_EQ(Seal(*encrypter, kPing), expected);
    EXPECT_EQ(Open(*decrypter, expected), kPing);
  }
}

TEST(PacketProtection, NullProtectionChecksOnlyThePacketNumber) {
  const auto decrypter = MakeDecrypter(kNULN, "");
  // A packet number that differs by one, then a nonzero byte in the 4 bytes after it. The header,
  // in contrast, is not looked at.
  EXPECT_FALSE(Open(*decrypter, FromHex("821a060000000000 00000000 0007")));
  EXPECT_FALSE(Open(*decrypter, FromHex("811a060000000000 00000001 0007")));
  char output[2];
  size_t length = 0;
  EXPECT_TRUE(decrypter->DecryptPacket(kNumber, "any header",
                                       FromHex("811a060000000000 00000000 0007"), output, &length,
                                       sizeof(output)));
  EXPECT_FALSE(decrypter->SetKey(kKey) || MakeEncrypter(kNULN, "")->SetKey(kKey));
}

TEST(PacketProtection, DecryptersNameTheirCipher) {
  const struct {
    QuicTag algorithm;
    const char* name;
    uint32_t id;
  } kCases[] = {{kAESG, "ECDHE-RSA-AES128-GCM-SHA256", 0x0300C02F},
                {kSM4G, "ECDHE-RSA-AES128-GCM-SHA256", 0x0300C02F},
                {kNULN, "NULL", 0}};
  for (const auto& c : kCases) {
    // Name and id are available before a key is set.
    const auto decrypter = QuicDecrypter::Create(c.algorithm);
    EXPECT_STREQ(decrypter->cipher_name(), c.name);
    EXPECT_EQ(decrypter->cipher_id(), c.id);
  }
}

TEST(PacketProtectionDeathTest, AnUnknownAlgorithmIsFatal) {
  // The failing call runs in a child process, whose error output has to match the text.
  EXPECT_DEATH(QuicEncrypter::Create(42), "Unsupported algorithm: 42");
}

}  // namespace
}  // namespace net
