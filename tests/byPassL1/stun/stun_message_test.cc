#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <set>

#include "byPassL1/stun/resolve_host_name.h"
#include "byPassL1/stun/string_helper.h"
#include "byPassL1/stun/stun_message_builder.h"
#include "byPassL1/stun/stun_message_reader.h"
#include "support/allocations/allocation_counter.h"
#include "support/hex.h"

namespace stun {
namespace {

using test::FromHex;
using test::ToHex;
using Builder = CStunMessageBuilder;
using State = CStunMessageReader::State;

// The test vectors of RFC 5769, sections 2.1 to 2.4.
constexpr char kPassword[] = "VOkJxbRl1RmTxUk/WvJxBt";
constexpr char kIdHex[] = "2112a442 b7e7a701 bc34d686 fa87dfae";
constexpr char kRequest[] =
    "00010058 2112a442 b7e7a701 bc34d686 fa87dfae"
    "80220010 5354554e 20746573 7420636c 69656e74 00240004 6e0001ff 80290008 932ff9b1 51263b36"
    "00060009 6576746a 3a683676 59202020"
    "00080014 9aeaa70c bfd8cb56 781ef2b5 b2d3f249 c1b571a2 80280004 e57a3bcf";
constexpr char kIPv4Response[] =
    "0101003c 2112a442 b7e7a701 bc34d686 fa87dfae 8022000b 74657374 20766563 746f7220"
    "00200008 0001a147 e112a643"
    "00080014 2b91f599 fd9e90c3 8c7489f9 2af9ba53 f06be7d7 80280004 c07d4c96";
constexpr char kIPv6Response[] =
    "01010048 2112a442 b7e7a701 bc34d686 fa87dfae 8022000b 74657374 20766563 746f7220"
    "00200014 0002a147 0113a9fa a5d3f179 bc25f4b5 bed2b9d9"
    "00080014 a382954e 4be67bf1 1784c97c 8292c275 bfe3ed41 80280004 c8fb0b4c";
constexpr char kLongTermUser[] = "\u30DE\u30C8\u30EA\u30C3\u30AF\u30B9";
constexpr char kLongTermRequest[] =
    "00010060 2112a442 78ad3433 c6ad72c0 29da412e"
    "00060012 e3839ee3 8388e383 aae38383 e382afe3 82b90000"
    "0015001c 662f2f34 39396b39 35346436 4f4c3334 6f4c3946 53547679 36347341"
    "0014000b 6578616d 706c652e 6f726700"
    "00080014 f6702465 6dd64a3e 02b8e071 2e85c9a2 8ca89666";

CStunMessageReader Read(std::string_view bytes) {
  CStunMessageReader reader;
  reader.AddBytes(base::AsBytes(bytes).data(), bytes.size());
  return reader;
}

std::string Message(const std::string& body_hex, const std::string& type_hex = "0101",
                    const std::string& id_hex = kIdHex) {
  const std::string body = FromHex(body_hex);
  const std::string length = {static_cast<char>(body.size() >> 8), static_cast<char>(body.size())};
  return FromHex(type_hex) + length + FromHex(id_hex) + body;
}

std::string Repeat(const std::string& text, int count) {
  std::string repeated;
  while (count-- > 0) repeated += text;
  return repeated;
}

Builder StartRequest(std::string_view id_hex = kIdHex) {
  StunTransactionId id;
  std::ranges::copy(FromHex(id_hex), id.begin());
  Builder builder;
  builder.AddBindingRequestHeader();
  builder.AddTransactionId(id);
  return builder;
}

std::string Finish(Builder& builder) {
  SharedBuffer buffer;
  EXPECT_EQ(builder.GetResult(&buffer), kResultOk);
  return std::string(base::AsChars(buffer->bytes()));
}

CSocketAddress Address(int family, const char* ip, uint16_t port) {
  CSocketAddress address;
  EXPECT_EQ(NumericIPToAddress(family, ip, &address), kResultOk);
  return address.WithPort(port);
}

std::string AddressText(const CStunMessageReader& reader,
                        Result (CStunMessageReader::*get)(CSocketAddress*) const) {
  CSocketAddress address;
  return Failed((reader.*get)(&address)) ? "none" : address.ToString();
}

TEST(StunMessage, ReadsAndValidatesThePublishedVectors) {
  const struct {
    const char *hex, *mapped;
    StunMessageClass message_class;
  } kCases[] = {
      {kRequest, "none", StunMessageClass::kRequest},
      {kIPv4Response, "192.0.2.1:32853", StunMessageClass::kSuccessResponse},
      {kIPv6Response, "2001:db8:1234:5678:11:2233:4455:6677.32853",
       StunMessageClass::kSuccessResponse},
  };
  for (const auto& c : kCases) {
    const std::string bytes = FromHex(c.hex);
    const CStunMessageReader reader = Read(bytes);
    ASSERT_EQ(reader.GetState(), State::kComplete);
    EXPECT_EQ(reader.GetMessageType(), StunMessageType::kBinding);
    EXPECT_EQ(reader.GetMessageClass(), c.message_class);
    EXPECT_EQ(AddressText(reader, &CStunMessageReader::GetXorMappedAddress), c.mapped);
    EXPECT_EQ(reader.ValidateMessageIntegrityShort(kPassword), kResultOk);
    EXPECT_EQ(reader.ValidateMessageIntegrityShort("another"), kResultFail);
    EXPECT_TRUE(reader.IsFingerprintAttributeValid());

    for (size_t i = 0; i < bytes.size(); ++i) {
      std::string flipped = bytes;
      flipped[i] ^= 1;
      EXPECT_FALSE(Read(flipped).IsFingerprintAttributeValid()) << i;
      if (i >= bytes.size() - 8) continue;
      EXPECT_EQ(Read(flipped).ValidateMessageIntegrityShort(kPassword), kResultFail) << i;
    }
  }
}

TEST(StunMessage, BuildsAndValidatesThePublishedLongTermRequest) {
  Builder builder = StartRequest("2112a442 78ad3433 c6ad72c0 29da412e");
  builder.AddUserName(kLongTermUser);
  builder.AddNonce("f//499k954d6OL34oL9FSTvy64sA");
  builder.AddRealm("example.org");
  builder.AddMessageIntegrityLongTerm(kLongTermUser, "example.org", "TheMatrIX");
  EXPECT_EQ(ToHex(Finish(builder)), ToHex(FromHex(kLongTermRequest)));

  const CStunMessageReader reader = Read(FromHex(kLongTermRequest));
  EXPECT_EQ(reader.ValidateMessageIntegrityLong(kLongTermUser, "example.org", "TheMatrIX"),
            kResultOk);
  EXPECT_EQ(reader.ValidateMessageIntegrityLong(Repeat("u", 190), "r", "p"), kResultFail);
  EXPECT_EQ(reader.ValidateMessageIntegrityLong(Repeat("u", 191), "r", "p"), kResultInvalidArg);
  char realm[12];
  EXPECT_EQ(reader.GetStringAttributeByType(kRealm, realm, 11), kResultInvalidArg);
  ASSERT_EQ(reader.GetStringAttributeByType(kRealm, realm, 12), kResultOk);
  EXPECT_STREQ(realm, "example.org");
}

TEST(StunMessage, OnlyAFingerprintMayFollowTheIntegrity) {
  Builder builder = StartRequest();
  builder.AddPaddingAttribute(160);  // The buffer then grows in the middle of the digest.
  ASSERT_EQ(builder.AddMessageIntegrityShortTerm(kPassword), kResultOk);
  std::string signed_message = Finish(builder);
  ASSERT_EQ(builder.AddFingerprintAttribute(), kResultOk);
  const CStunMessageReader reader = Read(Finish(builder));
  EXPECT_EQ(reader.ValidateMessageIntegrityShort(kPassword), kResultOk);
  EXPECT_TRUE(reader.IsFingerprintAttributeValid());

  const std::string body = ToHex(signed_message.substr(kHeaderSize));
  const CStunMessageReader extended = Read(Message(body + "00030004 00000006", "0001"));
  ASSERT_EQ(extended.GetState(), State::kComplete);
  EXPECT_EQ(extended.ValidateMessageIntegrityShort(kPassword), kResultFail);
}

TEST(StunMessage, WritesAttributesInBothForms) {
  const CSocketAddress v4 = Address(AF_INET, "192.0.2.1", 32853);
  const CSocketAddress v6 = Address(AF_INET6, "2001:db8:1234:5678:11:2233:4455:6677", 32853);
  const uint16_t unknown[] = {htons(0x0024), htons(0x0025), htons(0x8029)};
  const struct {
    std::function<Result(Builder&)> add;
    std::string standard, legacy;
  } kCases[] = {
      {[](Builder& b) { return b.AddUserName("hello"); }, "00060005 68656c6c 6f000000",
       "00060008 68656c6c 6f000000"},
      {[](Builder& b) { return b.AddErrorCode(420, "no"); }, "00090006 00000414 6e6f0000",
       "00090008 00000414 6e6f0000"},
      {[&](Builder& b) { return b.AddUnknownAttributes(unknown, 3); }, "000a0006 00240025 80290000",
       "000a0008 00240025 80298029"},
      {[](Builder& b) { return b.AddResponsePort(3478); }, "00270002 0d960000",
       "00270004 0d960000"},
      {[](Builder& b) { return b.AddPaddingAttribute(129); }, "00260084" + Repeat("00", 132),
       "00260084" + Repeat("00", 132)},
      {[&](Builder& b) { return b.AddOtherAddress(v4); }, "802c0008 00018055 c0000201",
       "00050008 00018055 c0000201"},
      {[&](Builder& b) { return b.AddResponseOriginAddress(v4); }, "802b0008 00018055 c0000201",
       "00040008 00018055 c0000201"},
      {[&](Builder& b) { return b.AddXorMappedAddress(v6); },
       "00200014 0002a147 0113a9fa a5d3f179 bc25f4b5 bed2b9d9",
       "80200014 0002a147 0113a9fa a5d3f179 bc25f4b5 bed2b9d9"},
  };
  for (const auto& c : kCases) {
    for (const bool legacy : {false, true}) {
      Builder builder = StartRequest();
      builder.SetLegacyMode(legacy);
      EXPECT_EQ(c.add(builder), kResultOk);
      EXPECT_EQ(ToHex(Finish(builder)), ToHex(Message(legacy ? c.legacy : c.standard, "0001")));
    }
  }

  Builder builder = StartRequest();
  EXPECT_EQ(builder.AddUserName(nullptr), kResultInvalidArg);
  EXPECT_EQ(builder.AddErrorCode(299, ""), kResultInvalidArg);
  EXPECT_EQ(builder.AddErrorCode(400, Repeat("x", 128)), kResultInvalidArg);
  EXPECT_EQ(builder.AddPaddingAttribute(65533), kResultInvalidArg);
  EXPECT_EQ(Builder().FixLengthField(), kResultUnexpected);
}

TEST(StunMessage, ARequestIsReadInPieces) {
  Builder builder;
  builder.AddBindingRequestHeader();
  builder.AddRandomTransactionId(nullptr);
  builder.AddChangeRequest({});
  const std::string request = Finish(builder);
  ASSERT_EQ(request.size(), 28u);
  EXPECT_EQ(ToHex(request.substr(0, 8)), "000100082112a442");
  EXPECT_EQ(ToHex(request.substr(20)), "0003000400000000");

  const uint8_t* bytes = base::AsBytes(request).data();
  const std::pair<State, size_t> kSteps[] = {{State::kHeaderPending, 13},
                                             {State::kHeaderPending, 6},
                                             {State::kBodyPending, 7},
                                             {State::kComplete, 0}};
  CStunMessageReader reader;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(reader.AddBytes(bytes + 7 * i, 7), kSteps[i].first);
    EXPECT_EQ(reader.HowManyBytesNeeded(), kSteps[i].second);
  }
  EXPECT_EQ(reader.AddBytes(bytes, 1), State::kInvalid);

  reader.Reset();
  const test::AllocationCounter allocations;
  const State state = reader.AddBytes(bytes, request.size());
  EXPECT_EQ(allocations.count(), 2u);  // The shared buffer and its bytes.
  EXPECT_EQ(state, State::kComplete);
  EXPECT_EQ(reader.GetAttributeCount(), 1);
}

TEST(StunMessage, RandomIdsLeaveTheProcessGeneratorAlone) {
  std::srand(5);
  const int expected = std::rand();
  std::srand(5);
  std::set<StunTransactionId> ids;
  for (int i = 0; i < 100; ++i) {
    Builder builder;
    StunTransactionId id;
    ASSERT_EQ(builder.AddBindingRequestHeader(), kResultOk);
    ASSERT_EQ(builder.AddRandomTransactionId(&id), kResultOk);
    EXPECT_EQ(ToHex(std::string(base::AsChars(base::ByteSpan(id)).substr(0, 4))), "2112a442");
    EXPECT_TRUE(ids.insert(id).second);
  }
  EXPECT_EQ(std::rand(), expected);
}

TEST(StunMessage, RefusesWhatExceedsItsLimits) {
  const auto padding = [](const char* size_hex, int size) {
    return std::string("0026") + size_hex + Repeat("00", size);
  };
  const struct {
    const char* name;
    std::string bytes;
    State state;
  } kCases[] = {
      {"no body", Message(""), State::kComplete},
      {"top bit", Message("", "8101"), State::kInvalid},
      {"unaligned", Message("0026"), State::kInvalid},
      {"trailing byte", Message("") + "x", State::kInvalid},
      {"value past the end", Message("00260008 00000000"), State::kInvalid},
      {"body of 800", Message(padding("030c", 780) + padding("000c", 12)), State::kComplete},
      {"body of 804", Message(padding("030c", 780) + padding("0010", 16)), State::kInvalid},
      {"value of 781", Message(padding("030d", 784)), State::kInvalid},
      {"30 attributes", Message(Repeat("00260000", 30)), State::kComplete},
      {"31 attributes", Message(Repeat("00260000", 31)), State::kInvalid},
  };
  for (const auto& c : kCases) EXPECT_EQ(Read(c.bytes).GetState(), c.state) << c.name;
}

TEST(StunMessage, ReadsLegacyRepeatedAndOddAttributes) {
  const std::string bytes = Message(
      "00010008 00010001 01010101 00010008 00010002 02020202"  // MAPPED-ADDRESS twice.
      "00360000"                                               // In the same hash chain.
      "80200008 0001fffc fcfcfcfc"
      "00050014 00070004 00000000 00000000 00000000 00000001"  // Family 7.
      "00040008 00020005 05050505"                             // Too short for IPv6.
      "00030004 00000002 00090004 0000fc14 00270004 0d960000",
      "3eff", Repeat("ff", 16));
  const CStunMessageReader reader = Read(bytes);
  ASSERT_EQ(reader.GetState(), State::kComplete);
  EXPECT_TRUE(reader.IsMessageLegacyFormat());
  EXPECT_EQ(reader.GetMessageType(), StunMessageType{0xFFF});
  EXPECT_EQ(reader.GetMessageClass(), StunMessageClass::kIndication);
  EXPECT_EQ(AddressText(reader, &CStunMessageReader::GetMappedAddress), "2.2.2.2:2");
  EXPECT_EQ(AddressText(reader, &CStunMessageReader::GetXorMappedAddress), "3.3.3.3:3");
  EXPECT_EQ(AddressText(reader, &CStunMessageReader::GetOtherAddress), "::1.4");
  EXPECT_EQ(AddressText(reader, &CStunMessageReader::GetResponseOriginAddress), "none");

  StunChangeRequestAttribute change;
  uint16_t number = 0;
  EXPECT_EQ(reader.GetChangeRequest(&change), kResultOk);
  EXPECT_TRUE(change.change_port && !change.change_ip);
  EXPECT_EQ(reader.GetErrorCode(&number), kResultOk);
  EXPECT_EQ(number, 420);
  EXPECT_EQ(reader.GetResponsePort(&number), kResultUnexpected);
  EXPECT_EQ(reader.GetPaddingAttributeSize(&number), kResultFail);

  CStunMessageReader strict;
  strict.SetAllowLegacyFormat(false);
  EXPECT_EQ(strict.AddBytes(base::AsBytes(bytes).data(), bytes.size()), State::kInvalid);
}

TEST(StunFoundations, AStreamOutgrowsASharedBufferWithoutChangingIt) {
  const SharedBuffer first = AllocateBuffer(4);
  CDataStream stream;
  stream.Attach(first, true);
  ASSERT_EQ(stream.Write("abcd", 4), kResultOk);
  stream.SetNoGrow(true);
  EXPECT_EQ(stream.Write("e", 1), kResultFail);
  stream.SetNoGrow(false);
  EXPECT_EQ(stream.Grow(SIZE_MAX), kResultOutOfMemory);
  ASSERT_EQ(stream.SeekRelative(-1), kResultOk);
  ASSERT_EQ(stream.Write("XY", 2), kResultOk);

  SharedBuffer second;
  stream.GetBuffer(&second);
  EXPECT_STREQ(reinterpret_cast<char*>(first->data()), "abcd");
  EXPECT_EQ(base::AsChars(second->bytes()), "abcXY");
  EXPECT_EQ(second->capacity(), 8u);

  char text[3] = {};
  EXPECT_EQ(stream.SeekDirect(6), kResultFail);
  EXPECT_EQ(stream.SeekRelative(-6), kResultFail);
  ASSERT_EQ(stream.SeekDirect(3), kResultOk);
  EXPECT_EQ(stream.Read(text, 3), kResultInvalidArg);
  EXPECT_EQ(stream.Read(text, 2), kResultOk);
  EXPECT_STREQ(text, "XY");
}

TEST(StunFoundations, ConvertsAddressesAndText) {
  char text[22];
  const CSocketAddress longest(0xFFFFFFFF, 65535);
  EXPECT_EQ(longest.ToStringBuffer(text, 21), kResultInvalidArg);
  EXPECT_EQ(longest.ToStringBuffer(text, 22), kResultOk);
  EXPECT_STREQ(text, "255.255.255.255:65535");

  uint32_t ip = 0;
  EXPECT_EQ(Address(AF_INET, "1.2.3.4", 0).GetIP(&ip, sizeof ip), 4u);
  EXPECT_EQ(ip, 0x01020304u);
  EXPECT_EQ(Address(AF_INET6, "::1", 0).GetIP(&ip, sizeof ip), 0u);
  EXPECT_FALSE(CSocketAddress::Any(AF_INET).IsSameIP(CSocketAddress::Any(AF_INET6)));

  std::string blanks = "   ";
  StringHelper::Trim(blanks);
  EXPECT_EQ(blanks, "   ");
  int port = 0;
  EXPECT_EQ(StringHelper::ValidateNumberString("3478x", 1, 65535, &port), 0);
  EXPECT_EQ(StringHelper::ValidateNumberString("4294967297", 1, 65535, &port), -1);
  EXPECT_EQ(port, 3478);
}

}  // namespace
}  // namespace stun
