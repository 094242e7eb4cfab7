/*
 * Exercises the handshake wire format from both ends and the negotiation built on it. Messages are
 * filled by tag and turned into bytes, which are compared with hand-written hex or fed to a framer
 * that reports back through a visitor. The config tests go one step further: one QuicConfig writes
 * its values into a message, the test alters that message, and another QuicConfig processes it as
 * a peer's hello. Error codes are compared as plain numbers, so renumbering them breaks these
 * tests.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/quic/crypto/crypto_framer.h"
#include "net/quic/crypto/crypto_protocol.h"
#include "net/quic/quic_config.h"
#include "support/hex.h"

namespace net {
namespace {

using test::FromHex;

// CHLO with SNI = "ab", an empty VER, and 7 under a tag that is negative when read as signed.
const std::string kHello = FromHex(
    "43484c4f 0300 0000  534e4900 02000000  56455200 02000000  00000080 06000000  6162 07000000");

// Copies the serialized form out, so that a result outlives later changes to the message. The
// pointer is not checked: call this only for a message that can be serialized, as GetSerialized()
// returns null when padding would exceed the entry limit.
std::string Bytes(const CryptoHandshakeMessage& message) {
  return std::string(message.GetSerialized()->AsStringPiece());
}

// Records what the framer reports. The framer is given a pointer to this object, so a Parser has
// to stay where it was constructed; a copy or move would leave its framer calling the old one.
struct Parser : CryptoFramerVisitorInterface {
  Parser() { framer.set_visitor(this); }
  void OnError(CryptoFramer*) override { ++errors; }
  void OnHandshakeMessage(const CryptoHandshakeMessage& message) override {
    messages.push_back(Bytes(message));
  }

  CryptoFramer framer;
  std::vector<std::string> messages;
  int errors = 0;
};

TEST(HandshakeMessage, SerializesInTagOrderAndCachesUntilMarkedDirty) {
  CryptoHandshakeMessage message;
  message.set_tag(kCHLO);
  // Set first but expected last in kHello, so tags must be ordered as unsigned numbers and not by
  // insertion.
  message.SetValue(0x80000000, uint32_t{7});
  message.SetVector(kVER, QuicTagVector{});
  message.SetStringPiece(kSNI, "ab");
  EXPECT_EQ(Bytes(message), kHello);

  message.Erase(kVER);
  // The erase does not show yet, because the bytes cached by the first call are returned again. A
  // copy serializes afresh and is shorter by the 8-byte index entry of the empty VER.
  EXPECT_EQ(Bytes(message), kHello);
  EXPECT_EQ(Bytes(CryptoHandshakeMessage(message)).size(), kHello.size() - 8);
  message.MarkDirty();
  EXPECT_EQ(Bytes(message).size(), kHello.size() - 8);
}

TEST(HandshakeMessage, PadsToItsMinimumSizeWithinTheEntryLimit) {
  CryptoHandshakeMessage message;
  message.SetStringPiece(1, "a");
  message.SetStringPiece(kSNI, "z");
  // Padding costs an index entry of 8 bytes. A shortfall of 5 is therefore overshot to 8 with an
  // empty pad value, while a shortfall of 20 is met exactly by the entry and 12 dashes.
  // message.size() itself leaves padding out.
  message.set_minimum_size(message.size() + 5);
  EXPECT_EQ(Bytes(message).size(), message.size() + 8);
  message.set_minimum_size(message.size() + 20);
  EXPECT_EQ(Bytes(message),
            FromHex("00000000 0300 0000 01000000 01000000 50414400 0d000000 534e4900 0e000000") +
                "a------------z");

  message.Clear();
  // 128 entries are the most that parse. They take 8 + 128 * 8 = 1032 bytes, so a minimum of 2000
  // calls for a pad entry, which would be the 129th, and serialization fails.
  for (QuicTag tag = 0; tag < 128; ++tag) message.SetStringPiece(tag, "");
  EXPECT_TRUE(CryptoFramer::ParseMessage(Bytes(message)));
  message.set_minimum_size(2000);
  EXPECT_FALSE(message.GetSerialized());
}

TEST(HandshakeMessage, GettersTellAbsentFromMalformedValues) {
  CryptoHandshakeMessage message;
  // Two values, each behind a 3-byte little-endian length: "ab" with length 2, then an empty one.
  // Index 1 is thus found and empty, while index 2 does not exist.
  message.SetStringPiece(1, FromHex("020000 6162 000000"));
  // Malformed for each getter below: too short for a uint32, a length of 2 with nothing behind it,
  // and not a multiple of 4 bytes for a tag list.
  message.SetStringPiece(2, FromHex("020000"));
  // The 0 ends the argument list and is not stored as a tag.
  message.SetTaglist(3, kAESG, kSM4G, 0);

  // Starts nonzero so that the reset to 0 on failure can be seen; count, left at 2 by the
  // successful GetTaglist(), serves the same purpose further down.
  uint32_t number = 9;
  EXPECT_EQ(message.GetUint32(2, &number), QUIC_INVALID_CRYPTO_MESSAGE_PARAMETER);
  EXPECT_EQ(number, 0u);
  EXPECT_EQ(message.GetUint32(4, &number), QUIC_CRYPTO_MESSAGE_PARAMETER_NOT_FOUND);

  base::StringPiece item;
  EXPECT_EQ(message.GetNthValue24(1, 0, &item), QUIC_NO_ERROR);
  EXPECT_EQ(item.as_string(), "ab");
  EXPECT_EQ(message.GetNthValue24(1, 1, &item), QUIC_NO_ERROR);
  EXPECT_EQ(message.GetNthValue24(1, 2, &item), QUIC_CRYPTO_MESSAGE_INDEX_NOT_FOUND);
  EXPECT_EQ(message.GetNthValue24(2, 0, &item), QUIC_INVALID_CRYPTO_MESSAGE_PARAMETER);

  const QuicTag* tags = nullptr;
  size_t count = 0;
  ASSERT_EQ(message.GetTaglist(3, &tags, &count), QUIC_NO_ERROR);
  EXPECT_EQ(QuicTagVector(tags, tags + count), QuicTagVector({kAESG, kSM4G}));
  EXPECT_EQ(message.GetTaglist(2, &tags, &count), QUIC_INVALID_CRYPTO_MESSAGE_PARAMETER);
  EXPECT_EQ(count, 0u);
}

TEST(HandshakeMessage, DebugStringRendersValuesButNotCredentials) {
  CryptoHandshakeMessage nested;
  nested.set_tag(kSCFG);
  nested.SetTaglist(kAEAD, kAESG, kSM4G, 0);
  CryptoHandshakeMessage message;
  message.set_tag(kCHLO);
  message.SetStringPiece(kSNI, "host");
  // Values under these tags appear as a size only. The second tag is 62 higher, which turns its
  // first byte from ']' (0x5D) into 0x9B; that is not printable, so the tag itself is rendered as
  // a decimal number.
  message.SetStringPiece(kConnectionOptionTagBase + 8, "secret");
  message.SetStringPiece(kConnectionOptionTagBase + 70, "token");
  // Two bytes cannot be read as a uint32, so this otherwise numeric value falls back to hex.
  message.SetStringPiece(kMSPC, FromHex("0aff"));
  message.SetStringPiece(kSCFG, Bytes(nested));
  message.SetValue(kICSL, uint32_t{600});
  // Address family 2, the four address bytes, then the port in little-endian order: b80b is
  // 0x0BB8, or 3000.
  message.SetStringPiece(kCADR, FromHex("0200 c0000201 b80b"));
  EXPECT_EQ(message.DebugString(),
            "CHLO<\n"
            "  SNI : \"host\"\n"
            "  ]SR : (6 bytes)\n"
            "  5395355: (5 bytes)\n"
            "  MSPC: 0x0AFF\n"
            "  SCFG: \n"
            "    SCFG<\n"
            "      AEAD: 'AESG','SM4G'\n"
            "    >\n"
            "  ICSL: 600\n"
            "  CADR: 192.0.2.1:3000\n"
            ">");
}

TEST(CryptoFramer, DeliversOneMessageACallHoweverTheBytesAreCut) {
  Parser parser;
  for (char byte : kHello) {
    // Checked before each byte goes in, so that nothing may be delivered until the last one has
    // arrived.
    EXPECT_TRUE(parser.messages.empty());
    ASSERT_TRUE(parser.framer.ProcessInput({&byte, 1}));
  }
  EXPECT_EQ(parser.messages, std::vector{kHello});

  // Two whole messages in one call deliver just the first. The second stays buffered until another
  // call, even one with empty input, lets the framer go on.
  ASSERT_TRUE(parser.framer.ProcessInput(kHello + kHello));
  EXPECT_EQ(parser.messages.size(), 2u);
  EXPECT_EQ(parser.framer.InputBytesRemaining(), kHello.size());
  ASSERT_TRUE(parser.framer.ProcessInput(""));
  EXPECT_EQ(parser.messages, std::vector(3, kHello));
}

TEST(CryptoFramer, RefusesABadIndexOnceAndAllInputAfterIt) {
  // In turn: 129 entries, one above the limit; the same tag twice; tags in falling order; and an
  // end offset that falls from 5 to 4.
  const std::pair<const char*, int> kCases[] = {
      {"43484c4f 8100 0000", 30},
      {"43484c4f 0200 0000 01000000 00000000 01000000 00000000", 43},
      {"43484c4f 0200 0000 02000000 00000000 01000000 00000000", 29},
      {"43484c4f 0200 0000 01000000 05000000 02000000 04000000", 29}};
  for (const auto& [hex, error] : kCases) {
    Parser parser;
    EXPECT_FALSE(parser.framer.ProcessInput(FromHex(hex))) << hex;
    // Input that is valid by itself is refused too once the framer has failed, and the visitor is
    // not told a second time.
    EXPECT_FALSE(parser.framer.ProcessInput(kHello));
    EXPECT_EQ(parser.framer.error(), error) << hex;
    EXPECT_EQ(parser.errors, 1);
  }
}

TEST(CryptoFramer, ParseMessageTakesExactlyOneMessage) {
  EXPECT_TRUE(CryptoFramer::ParseMessage(kHello));
  EXPECT_FALSE(CryptoFramer::ParseMessage(kHello + "x"));
  for (size_t size = 0; size < kHello.size(); ++size) {
    EXPECT_FALSE(CryptoFramer::ParseMessage(kHello.substr(0, size))) << size;
  }
}

// Leaves the message tag unset, which is why the DebugString() expected below starts with 0.
CryptoHandshakeMessage HelloOf(const QuicConfig& config) {
  CryptoHandshakeMessage hello;
  config.ToHandshakeMessage(&hello);
  return hello;
}

TEST(QuicConfig, AnnouncesItsMaximaAndWorksWithItsDefaults) {
  QuicConfig config;
  // 1000 is announced as 16384, so a smaller window is raised to that floor. The idle lifetime
  // likewise differs by use: 600 seconds are announced, but 30 apply until a peer's hello is
  // processed.
  config.SetInitialStreamFlowControlWindowToSend(1000);
  EXPECT_EQ(HelloOf(config).DebugString(),
            "0<\n  MSPC: 500\n  ICSL: 600\n  SCLS: 0x01000000\n  CFCW: 16384\n  SFCW: 16384\n>");
  EXPECT_EQ(config.IdleConnectionStateLifetime().ToSeconds(), 30);
  EXPECT_FALSE(config.SilentClose());
  EXPECT_FALSE(config.negotiated());
}

TEST(QuicConfig, ServerLowersValuesAndAppendsOptionsToPlantedOnes) {
  QuicConfig client;
  client.SetIdleConnectionStateLifetime(QuicTime::Delta::FromSeconds(700), {});
  client.SetMaxStreamsPerConnection(100, 100);
  client.SetInitialRoundTripTimeUsToSend(20'000);
  client.SetConnectionOptionsToSend({kFSTR});
  EXPECT_TRUE(client.HasClientSentConnectionOption(kFSTR, IS_CLIENT));
  EXPECT_FALSE(client.HasClientSentConnectionOption(kFSTR, IS_SERVER));
  CryptoHandshakeMessage hello = HelloOf(client);
  // An absent SCLS is accepted and leaves silent close off.
  hello.Erase(kSCLS);

  QuicConfig server;
  EXPECT_TRUE(server.SetInitialReceivedConnectionOptions({kAFCW}));
  // Options can be planted once; with some already present the call fails. Those from the hello
  // are later appended behind the planted ones.
  EXPECT_FALSE(server.SetInitialReceivedConnectionOptions({kRENO}));
  std::string details;
  ASSERT_EQ(server.ProcessPeerHello(hello, CLIENT, &details), QUIC_NO_ERROR);
  EXPECT_TRUE(server.negotiated());
  // The server settles on the lower side of each pair: its own 600 against the client's 700
  // seconds, and the client's 100 streams against its own 500.
  EXPECT_EQ(server.IdleConnectionStateLifetime().ToSeconds(), 600);
  EXPECT_EQ(server.MaxStreamsPerConnection(), 100u);
  EXPECT_FALSE(server.SilentClose());
  EXPECT_EQ(server.ReceivedInitialRoundTripTimeUs(), 20'000u);
  EXPECT_FALSE(server.HasReceivedBytesForConnectionId());
  EXPECT_EQ(server.ReceivedConnectionOptions(), QuicTagVector({kAFCW, kFSTR}));
}

TEST(QuicConfig, NamesTheValueThatItRefuses) {
  // bc020000 is 700, above the client's own maximum of 600. A server lowers such an offer, but a
  // client refuses it as an answer. The last two values have lengths that fit neither a uint32 nor
  // a list of 4-byte tags.
  const struct {
    QuicTag tag;
    const char* hex;  // Null erases the value.
    int error;
    const char* details;
  } kCases[] = {{kICSL, "bc020000", 23, "Invalid value received for ICSL"},
                {kMSPC, nullptr, 35, "Missing MSPC"},
                {kTCID, "0800", 34, "Bad TCID"},
                {kCOPT, "414243", 34, "Bad COPT"}};
  for (const auto& c : kCases) {
    CryptoHandshakeMessage hello = HelloOf(QuicConfig());
    c.hex ? hello.SetStringPiece(c.tag, FromHex(c.hex)) : hello.Erase(c.tag);
    std::string details;
    EXPECT_EQ(QuicConfig().ProcessPeerHello(hello, SERVER, &details), c.error);
    EXPECT_EQ(details, c.details);
  }
}

TEST(QuicConfig, NegotiatesATagByTheServersPreference) {
  const struct {
    HelloType type;
    QuicTagVector offered;  // Empty leaves the value out.
    int error;
    QuicTag agreed;
  } kCases[] = {{CLIENT, {kSM4G, kAESG}, 0, kAESG}, {CLIENT, {}, 0, kSM4G},
                {CLIENT, {kNULN}, 36, 0},           {SERVER, {kSM4G}, 0, kSM4G},
                {SERVER, {kSM4G, kAESG}, 23, 0},    {SERVER, {kNULN}, 23, 0}};
  for (const auto& c : kCases) {
    QuicNegotiableTag value(kAEAD, PRESENCE_OPTIONAL);
    // The order of this list decides, not the order of the offer: a client offering kSM4G before
    // kAESG gets kAESG. The second argument is the default, used when the value is absent. A
    // server's answer has to be exactly one supported tag.
    value.set({kAESG, kSM4G}, kSM4G);
    CryptoHandshakeMessage hello, answer;
    if (!c.offered.empty()) hello.SetVector(kAEAD, c.offered);
    std::string details;
    EXPECT_EQ(value.ProcessPeerHello(hello, c.type, &details), c.error);
    value.ToHandshakeMessage(&answer);
    // After a failed negotiation there is no single tag to read back, so this ends up as 0.
    QuicTag agreed = 0;
    answer.GetUint32(kAEAD, &agreed);
    EXPECT_EQ(agreed, c.agreed);
  }
}

}  // namespace
}  // namespace net
