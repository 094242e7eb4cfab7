/*
 * Drives the framer through whole datagrams: header layouts, encryption, packet number inference,
 * version negotiation, public resets, FEC and size limits. In most tests one framer plays both
 * ends, so what it writes can change how it reads; building a packet, for instance, makes its
 * connection id known. The last tests look at costs and robustness: heap allocations, the number
 * of log lines, and agreement between the return value and the error callback for mutated input.
 */
#include "base/log_rate_limiter.h"
#include "net/quic/crypto/crypto_protocol.h"
#include "net/quic/crypto/quic_decrypter.h"
#include "net/quic/crypto/quic_encrypter.h"
#include "net/quic/framing/framer_fixture.h"
#include "support/allocations/allocation_counter.h"
#include "support/log_capture.h"
#include "support/quic/fake_random.h"

namespace net {
namespace {

using test::FromHex;
using test::ToHex;

constexpr char kKey[] = "000102030405060708090a0b0c0d0e0f";
constexpr char kOtherKey[] = "ff0102030405060708090a0b0c0d0e0f";
constexpr char kPublicReset[] =
    "0e 0807060504030201 50525354 0300 0000 524e4f4e 08000000 52534551 10000000 43414452 18000000"
    "1100000000000000 2200000000000000 0200c0a80102bb01";

// The null algorithm is used without a key. The others need both a key and a nonce prefix first,
// and a failure to set them is reported but does not stop the test.
template <typename Crypter>
std::unique_ptr<Crypter> Keyed(QuicTag algorithm, const char* key) {
  auto crypter = Crypter::Create(algorithm);
  if (algorithm != kNULN) {
    EXPECT_TRUE(crypter->SetKey(FromHex(key)) && crypter->SetNoncePrefix("Wk7m"));
  }
  return crypter;
}

class QuicFramerTest : public FramerTest {
 protected:
  std::string Seal(const QuicPacketHeader& header, const QuicPacket& packet) {
    char buffer[kMaxPacketSize];
    const auto sealed = framer_->EncryptPayload(ENCRYPTION_NONE, header.packet_number, packet,
                                                buffer, sizeof(buffer));
    return std::string(sealed.value().AsStringPiece());
  }

  // Building also makes the framer remember the header's connection id, which several tests rely
  // on when they later read a packet with a short id or none.
  std::string Ping(const QuicPacketHeader& header) {
    const QuicPingFrame ping;
    char buffer[kMaxPacketSize];
    return Seal(header, framer_
                            ->BuildDataPacket(header, QuicFrames{QuicFrame(&ping)}, buffer,
                                              sizeof(buffer), &view_)
                            .value());
  }

  // The encrypter stays installed after the call, so later packets from Seal are sealed with this
  // key too.
  std::string PingUnder(const char* key) {
    framer_->SetEncrypter(ENCRYPTION_NONE, Keyed<QuicEncrypter>(kAESG, key));
    return Ping(Header());
  }
};

TEST_F(QuicFramerTest, BuildsAndOpensTheKnownDatagramUnderEachProtection) {
  const std::pair<QuicTag, std::string> kCases[] = {{kAESG, "b314e476652b43a480b385eef55a"},
                                                    {kSM4G, "9b3aa729d6c9022ce6f3581d8594"},
                                                    {kNULN, "811a060000000000000000000007"}};
  for (const auto& [algorithm, protected_part] : kCases) {
    // The number 400001 is 0x61a81, sent as 811a0600. The protected part is 14 bytes: private
    // flags, the ping and 12 bytes of protection.
    const std::string hex = "2c0807060504030201811a0600" + protected_part;
    framer_->SetEncrypter(ENCRYPTION_NONE, Keyed<QuicEncrypter>(algorithm, kKey));
    framer_->SetDecrypter(ENCRYPTION_NONE, Keyed<QuicDecrypter>(algorithm, kKey));
    EXPECT_EQ(ToHex(Ping(Header(400001, PACKET_4BYTE_PACKET_NUMBER))), hex);
    EXPECT_EQ(framer_->GetMaxPlaintextSize(1000), 988u);

    ASSERT_TRUE(Process(FromHex(hex)));
    EXPECT_EQ(header_.public_header.connection_id, kId);
    EXPECT_EQ(header_.packet_number, 400001u);
    EXPECT_EQ(frames_, std::vector<std::string>{"type { PING_FRAME } "});

    // Two hex digits make a byte, so hex.size() * 4 is the number of bits. The null protection is
    // left out, as its 12 bytes depend on the packet number alone and would not show a changed
    // payload.
    for (size_t bit = 0; algorithm != kNULN && bit < hex.size() * 4; ++bit) {
      std::string forged = FromHex(hex);
      forged[bit / 8] ^= 1 << bit % 8;
      // The result is not checked, because a flip that sets the version flag can make Process
      // return true without delivering a frame.
      Process(forged);
      EXPECT_TRUE(frames_.empty()) << bit;
    }
  }
}

TEST_F(QuicFramerTest, WritesAndReadsEveryHeaderLayout) {
  const struct {
    QuicConnectionIdLength id_length;
    bool version;
    QuicPacketNumberLength number_length;
    const char* hex;
  } kCases[] = {
      {PACKET_8BYTE_CONNECTION_ID, true, PACKET_6BYTE_PACKET_NUMBER,
       "3d 0807060504030201 51303235 0b0000000000"},
      {PACKET_4BYTE_CONNECTION_ID, false, PACKET_4BYTE_PACKET_NUMBER, "28 08070605 0b000000"},
      {PACKET_1BYTE_CONNECTION_ID, false, PACKET_2BYTE_PACKET_NUMBER, "14 08 0b00"},
      {PACKET_0BYTE_CONNECTION_ID, false, PACKET_1BYTE_PACKET_NUMBER, "00 0b"}};
  for (const auto& c : kCases) {
    QuicPacketHeader header = Header(11, c.number_length);
    header.public_header.connection_id_length = c.id_length;
    header.public_header.version_flag = c.version;
    header.public_header.versions = {QUIC_VERSION_25};
    header.entropy_flag = true;
    header.entropy_hash = 0x08;
    // Group 9 is written as the offset 11 - 9 = 2 after the private flags. The flags byte 03
    // combines the entropy bit 01 and the group bit 02.
    header.is_in_fec_group = IN_FEC_GROUP;
    header.fec_group = 9;

    const std::string datagram = NullProtected(c.hex, 11, FromHex("03 02 07"));
    // Ping comes before Process on purpose of order: it makes the id known, against which the
    // reader checks the 4-byte and 1-byte forms and from which it fills in a missing one.
    EXPECT_EQ(ToHex(Ping(header)), ToHex(datagram));
    ASSERT_TRUE(Process(datagram)) << c.hex;
    // Whole headers are compared as text, so the entropy hash set above has to be the one the
    // reader works out.
    EXPECT_EQ(Text(header_), Text(header));
    EXPECT_EQ(log_, "protected 07");
  }
}

TEST_F(QuicFramerTest, RefusesMalformedHeaders) {
  Ping(Header());  // Makes the connection id known.
  // No connection id and packet number 9. Private flags 02 announce a group offset, and an offset
  // of 9 is refused since it would give group 0.
  const auto private_header = [](const char* hex) {
    return NullProtected("00 09", 9, FromHex(hex));
  };
  const std::pair<std::string, const char*> kCases[] = {
      {"", "Unable to read public flags."},
      {FromHex("40 09"), "Illegal public flags value."},
      {FromHex("80 09"), "Illegal public flags value."},
      {FromHex("81 51303235 09"), "Illegal public flags value."},
      {FromHex("03"), "Got version flag in reset packet"},
      {FromHex("0c 08070605040302"), "Unable to read ConnectionId."},
      {FromHex("08 08070600 09"),
       "Truncated 4 byte ConnectionId does not match previous connection_id."},
      {FromHex("04 07 09"), "Truncated 1 byte ConnectionId does not match previous connection_id."},
      {FromHex("01 513032"), "Unable to read protocol version."},
      {FromHex("10 09"), "Unable to read packet number."},
      {FromHex("00 00"), "packet numbers cannot be 0."},
      {private_header(""), "Unable to read private flags."},
      {private_header("08 07"), "Illegal private flags value."},
      {private_header("02"), "Unable to read first fec protected packet offset."},
      {private_header("02 09 07"),
       "First fec protected packet offset must be less than the packet number."}};
  for (const auto& [datagram, detail] : kCases) {
    EXPECT_FALSE(Process(datagram)) << detail;
    EXPECT_EQ(framer_->error(), QUIC_INVALID_PACKET_HEADER);
    EXPECT_EQ(framer_->detailed_error(), detail);
    EXPECT_EQ(errors_, 1);
  }
}

TEST_F(QuicFramerTest, InfersThePacketNumberClosestToTheNextOne) {
  const struct {
    QuicPacketNumber last;
    const char* wire;
    QuicPacketNumber inferred;
  } kCases[] = {{0xFF, "00 01", 0x101}, {0x100, "00 ff", 0xFF},
                {1, "10 0090", 0x9000}, {0x1FF, "00 80", 0x280},
                {0x100, "00 81", 0x81}, {0xFFFFFFFF, "20 02000000", 0x100000002}};
  // The candidate nearest to last + 1 wins. After 0xFF, the byte 01 means 0x101, one away from
  // 0x100, and not 0x01. Byte 80 after 0x1FF is a tie between 0x180 and 0x280, and 81 after 0x100
  // a tie between 0x81 and 0x181; both go to the number outside the last packet's own block of
  // 256.
  for (const auto& c : kCases) {
    Restart(IS_SERVER);
    // Six number bytes let the first packet carry these values in full, and a new framer keeps the
    // cases apart.
    ASSERT_TRUE(Process(Ping(Header(c.last, PACKET_6BYTE_PACKET_NUMBER))));
    EXPECT_TRUE(Process(NullProtected(c.wire, c.inferred, FromHex("00 07")))) << c.wire;
    EXPECT_EQ(header_.packet_number, c.inferred);
  }
}

TEST_F(QuicFramerTest, AMissingConnectionIdIsTheLastOneWritten) {
  const std::string datagram = NullProtected("00 09", 9, FromHex("00 07"));
  ASSERT_TRUE(Process(datagram));
  // With no id on the wire and none known yet, the reader reports 0.
  EXPECT_EQ(header_.public_header.connection_id, 0u);
  EXPECT_EQ(header_.public_header.connection_id_length, PACKET_0BYTE_CONNECTION_ID);

  Ping(Header());
  ASSERT_TRUE(Process(datagram));
  EXPECT_EQ(header_.public_header.connection_id, kId);
}

TEST_F(QuicFramerTest, ARefusedPacketDoesNotMisleadTheInference) {
  ASSERT_TRUE(Process(Ping(Header(1000, PACKET_2BYTE_PACKET_NUMBER))));
  accept_header_ = false;
  // Had this packet counted, the next number expected would be 4, and the single byte e9 of packet
  // 1001 would be read as 233. Refusing the header is not an error, so Process still returns true.
  EXPECT_TRUE(Process(Ping(Header(3, PACKET_6BYTE_PACKET_NUMBER))));
  EXPECT_FALSE(complete_);

  accept_header_ = true;
  ASSERT_TRUE(Process(Ping(Header(1001))));
  EXPECT_EQ(header_.packet_number, 1001u);
}

TEST_F(QuicFramerTest, AnAlternativeDecrypterSwapsInOrLatches) {
  const std::string old_packet = PingUnder(kKey);
  const std::string new_packet = PingUnder(kOtherKey);
  for (bool latch : {false, true}) {
    // Also drops any alternative left from the round before, which the next line checks.
    framer_->SetDecrypter(ENCRYPTION_NONE, Keyed<QuicDecrypter>(kAESG, kKey));
    EXPECT_EQ(framer_->alternative_decrypter(), nullptr);
    EXPECT_FALSE(Process(new_packet));
    EXPECT_EQ(framer_->error(), QUIC_DECRYPTION_FAILURE);

    framer_->SetAlternativeDecrypter(ENCRYPTION_INITIAL, Keyed<QuicDecrypter>(kAESG, kOtherKey),
                                     latch);
    ASSERT_TRUE(Process(new_packet));
    // The alternative opens the first new packet and becomes the main decrypter, so the second one
    // is opened without it.
    EXPECT_EQ(opened_by_, std::pair(ENCRYPTION_INITIAL, true));
    ASSERT_TRUE(Process(new_packet));
    EXPECT_EQ(opened_by_, std::pair(ENCRYPTION_INITIAL, false));
    // Without latching, the old decrypter is kept as the new alternative and old packets still
    // open. With latching it is gone.
    EXPECT_EQ(Process(old_packet), !latch);
  }
}

TEST_F(QuicFramerTest, TheVisitorMayInstallADecrypterWhenTheAlternativeSucceeds) {
  framer_->SetAlternativeDecrypter(ENCRYPTION_NONE, Keyed<QuicDecrypter>(kAESG, kKey), true);
  // The alternative has to take its place before this callback runs. A swap made afterwards would
  // undo the decrypter installed here, and the packet under kOtherKey would not open.
  on_decrypted_ = [&] {
    framer_->SetDecrypter(ENCRYPTION_NONE, Keyed<QuicDecrypter>(kAESG, kOtherKey));
  };
  EXPECT_TRUE(Process(PingUnder(kKey)));
  EXPECT_TRUE(Process(PingUnder(kOtherKey)));
}

TEST_F(QuicFramerTest, AServerAsksAboutAnotherVersion) {
  // The visitor does not accept this version, so the packet is dropped without an error, even
  // though it ends before the packet number.
  EXPECT_TRUE(Process(FromHex("7d 0807060504030201 51303939")));
  EXPECT_EQ(log_, "mismatch QUIC_VERSION_UNSUPPORTED");
  EXPECT_FALSE(complete_);

  // Version 24 is supported. The visitor switches to it in the callback and the same packet is
  // read to its end.
  EXPECT_TRUE(Process(NullProtected("01 51303234 09", 9, FromHex("00 07"))));
  EXPECT_EQ(log_, "mismatch QUIC_VERSION_24");
  EXPECT_TRUE(complete_);
}

TEST_F(QuicFramerTest, VersionNegotiationPackets) {
  QuicPacketPublicHeader header = Header().public_header;
  header.version_flag = true;
  const std::string datagram = FromHex("0d 0807060504030201 51303235 51303234");
  EXPECT_EQ(
      QuicFramer::BuildVersionNegotiationPacket(header, QuicSupportedVersions()).AsStringPiece(),
      datagram);

  // A client takes a packet with the version flag as a negotiation, whereas a server reads the
  // version as part of a normal header.
  Restart(IS_CLIENT);
  ASSERT_TRUE(Process(datagram + "Q099"));
  EXPECT_EQ(log_, "QUIC_VERSION_25,QUIC_VERSION_24,QUIC_VERSION_UNSUPPORTED");
  // Nine bytes end right after the connection id, with no version listed. Fifteen cut the second
  // version in half.
  for (size_t length : {9, 15}) {
    EXPECT_FALSE(Process(datagram.substr(0, length)));
    EXPECT_EQ(framer_->error(), QUIC_INVALID_VERSION_NEGOTIATION_PACKET);
  }
}

TEST_F(QuicFramerTest, PublicResetPackets) {
  QuicPublicResetPacket packet(Header().public_header);
  packet.public_header.reset_flag = true;
  packet.nonce_proof = 0x11;
  packet.rejected_packet_number = 0x22;
  packet.client_address = IPEndPoint({192, 168, 1, 2}, 443);
  const std::string datagram = FromHex(kPublicReset);
  EXPECT_EQ(ToHex(QuicFramer::BuildPublicResetPacket(packet)->AsStringPiece()), ToHex(datagram));

  ASSERT_TRUE(Process(datagram));
  EXPECT_EQ(reset_.nonce_proof, 0x11u);
  EXPECT_EQ(reset_.rejected_packet_number, 0x22u);
  EXPECT_EQ(reset_.client_address, packet.client_address);

  const auto damaged_at = [&](size_t position) {
    std::string copy = datagram;
    ++copy[position];
    return copy;
  };
  // This byte is the first of the client address, which comes last in the message. An unreadable
  // address is no reason to refuse the reset; it is reported as an empty endpoint.
  ASSERT_TRUE(Process(damaged_at(datagram.size() - 8)));
  EXPECT_EQ(reset_.client_address, IPEndPoint());

  // One extra byte spoils the whole message. Changing the first letter of a tag makes its value
  // count as absent.
  const std::pair<std::string, const char*> kRefused[] = {
      {datagram + "x", "Unable to read reset message."},
      {damaged_at(datagram.find("PRST")), "Incorrect message tag."},
      {damaged_at(datagram.find("RNON")), "Unable to read nonce proof."},
      {damaged_at(datagram.find("RSEQ")), "Unable to read rejected packet number."}};
  for (const auto& [refused, detail] : kRefused) {
    EXPECT_FALSE(Process(refused));
    EXPECT_EQ(framer_->error(), QUIC_INVALID_PUBLIC_RST_PACKET);
    EXPECT_EQ(framer_->detailed_error(), detail);
  }
}

TEST_F(QuicFramerTest, FecAndRevivedPackets) {
  QuicPacketHeader header = Header();
  header.fec_flag = true;
  header.is_in_fec_group = IN_FEC_GROUP;
  header.fec_group = 5;
  const std::optional<QuicPacket> packet = framer_->BuildFecPacket(header, {5, "\x08\x09"});
  EXPECT_EQ(packet->FecProtectedData(), "\x08\x09");
  // Private flags 06 combine the FEC bit 04 with the group bit 02, and the offset is 9 - 5 = 4.
  // The redundancy follows without frames around it.
  const std::string datagram = NullProtected("0c 0807060504030201 09", 9, FromHex("06 04 0809"));
  EXPECT_EQ(Seal(header, *packet), datagram);
  ASSERT_TRUE(Process(datagram));
  EXPECT_EQ(log_, "fec 5 0809");

  QuicPacketHeader revived = Header(7);
  // The zeros stand for the padding that a revived packet may end in, and are read as padding
  // frames. This call does not go through Process, so frames_ is still empty from the FEC packet.
  ASSERT_TRUE(framer_->ProcessRevivedPacket(&revived, FromHex("07 0000")));
  EXPECT_EQ(frames_.size(), 1u);
  EXPECT_FALSE(framer_->ProcessRevivedPacket(&revived, std::string(kMaxPacketSize + 1, '\7')));
  EXPECT_EQ(framer_->error(), QUIC_PACKET_TOO_LARGE);
}

TEST_F(QuicFramerTest, NoPacketExceedsTheMaximumSize) {
  constexpr size_t kLargestPayload = kMaxPacketSize - kHeaderSize - 12;
  // Header, 12 bytes of protection and this payload add up to exactly kMaxPacketSize.
  EXPECT_TRUE(ProcessFrames(std::string(kLargestPayload, '\0')));
  for (size_t payload : {kLargestPayload + 1, size_t{9000}}) {
    EXPECT_FALSE(ProcessFrames(std::string(payload, '\0')));
    EXPECT_EQ(framer_->error(), QUIC_PACKET_TOO_LARGE);
  }

  const QuicPaddingFrame padding;
  char plain[kMaxPacketSize], sealed[kMaxPacketSize];
  // The plaintext still fits its buffer, but sealing adds 12 bytes and would end one byte over the
  // maximum.
  const auto packet = framer_->BuildDataPacket(Header(), QuicFrames{QuicFrame(&padding)}, plain,
                                               kHeaderSize + kLargestPayload + 1, &view_);
  EXPECT_FALSE(framer_->EncryptPayload(ENCRYPTION_NONE, 9, *packet, sealed, sizeof(sealed)));
}

TEST_F(QuicFramerTest, ThePacketViewDescribesTheFirstFrame) {
  const QuicStreamFrame stream(257, false, 1000, "x", /*carry_datagram=*/true);
  const QuicPingFrame ping;
  const auto fields = [&] {
    return std::tuple(view_->connection_id, view_->packet_number, view_->stream_id, view_->offset,
                      view_->carry_datagram);
  };
  // Just view_ matters here, so the bytes that Build returns are dropped. With the ping in front,
  // the stream fields stay at zero although a stream frame follows.
  Build(Header(), {QuicFrame(&stream), QuicFrame(&ping)});
  EXPECT_EQ(fields(), std::tuple(kId, 9u, 257u, 1000u, true));
  Build(Header(), {QuicFrame(&ping), QuicFrame(&stream)});
  EXPECT_EQ(fields(), std::tuple(kId, 9u, 0u, 0u, false));
}

TEST_F(QuicFramerTest, AStreamPacketIsKeptBuiltAndParsedWithoutAllocating) {
  // Recording would build strings and spoil the count.
  record_frames_ = false;
  const QuicStreamFrame stream(257, false, 1000, "data");
  char plain[kMaxPacketSize], sealed[kMaxPacketSize];
  const test::AllocationCounter allocations;

  RetransmittableFrames kept(ENCRYPTION_NONE);
  kept.AddFrame(QuicFrame(&stream));
  const auto packet =
      framer_->BuildDataPacket(Header(), kept.frames(), plain, sizeof(plain), &view_);
  // Called directly, because Process copies the datagram to the heap first.
  framer_->ProcessPacket(
      framer_->EncryptPayload(ENCRYPTION_NONE, 9, packet.value(), sealed, sizeof(sealed)).value());
  EXPECT_EQ(allocations.count(), 0u);
  EXPECT_TRUE(complete_);
}

// Strangers can send any number of these, so their lines must not fill the disk.
TEST_F(QuicFramerTest, AFloodOfForgedDatagramsWritesFewLines) {
  // The first three fail in the public header and the last, sealed with another key, fails to
  // decrypt, so different log statements are reached.
  const std::string forged[] = {FromHex("40 09"), FromHex("0c 08070605"), FromHex("00"),
                                PingUnder(kOtherKey)};
  framer_->SetDecrypter(ENCRYPTION_NONE, Keyed<QuicDecrypter>(kAESG, kKey));
  constexpr int kRounds = 500;
  const test::LogCapture log;
  for (int round = 0; round < kRounds; ++round) {
    for (const std::string& datagram : forged) ASSERT_FALSE(Process(datagram));
  }

  // Each statement may write its allowance in this second and, at most, in the next.
  const auto lines = log.lines();
  // The bound does not depend on the 2000 datagrams sent: 2 is for the two seconds and 6 for the
  // statements.
  EXPECT_LE(lines.size(), 2 * 6 * base::LogRateLimiter::kLinesPerSecond);
  const std::pair<const char*, int> kFramerLines[] = {
      {"Unable to process public header.", logging::kWarning},
      {"Unable to process packet header.  Stopping parsing.", logging::kWarning},
      {"xxxxxxxxxxxxx ProcessUnauthenticatedHeader 1", logging::kInfo},
      {"ENDPOINT:Server: ", logging::kWarning}};
  for (const auto& line : lines) {
    for (const auto& [start, severity] : kFramerLines) {
      if (line.message.starts_with(start)) {
        EXPECT_EQ(line.severity, severity) << start;
      }
    }
  }
}

TEST_F(QuicFramerTest, MutatedDatagramsFailExactlyWhenAnErrorIsRaised) {
  const std::string seeds[] = {
      FromHex(kPublicReset), FromHex("0d 0807060504030201 51303235 51303234"),
      NullProtected("3c 0807060504030201 090000000000", 9,
                    FromHex("03 02 69 ee 00000100 0018 02 0204030201 000500 01 000100 01 00ff0000"
                            "e5 0101 e803 0200 6869 06 ee 050000000000 02 4f000000 0200 6e6f"
                            "03 10000000 01010000 0000 04 01010000 0160000000000000 05 01010000"
                            "01 01010000 e803000000000000 07000000")),
      NullProtected("3d 0807060504030201 51303235 090000000000", 9,
                    FromHex("01 06 ee 050000000000 c5 0101 e803 6869")),
      NullProtected("0c 0807060504030201 09", 9, FromHex("06 04 0809"))};
  test::FakeRandom random;
  for (int round = 0; round < 10'000; ++round) {
    // With five seeds and two roles, every seed is read as server and as client in turn.
    Restart(round % 2 == 0 ? IS_SERVER : IS_CLIENT);
    std::string datagram = seeds[round % std::size(seeds)];
    // Up to three bytes are overwritten before the datagram may be cut, as a cut can leave it
    // empty and without a position to change.
    for (uint64_t i = random.Below(4); i > 0; --i) {
      random.RandBytes(&datagram[random.Below(datagram.size())], 1);
    }
    if (random.Below(4) == 0) datagram.resize(random.Below(datagram.size()));
    const bool accepted = Process(datagram);
    // Process must return false exactly when OnError ran, and then once. A packet that is quietly
    // dropped counts as accepted.
    ASSERT_EQ(errors_, accepted ? 0 : 1) << ToHex(datagram);
  }
}

}  // namespace
}  // namespace net
