/*
 * Pins down how addresses are read, classified, compared, printed and turned into socket
 * addresses. Addresses are byte vectors whose length tells the family, 4 bytes for IPv4 and 16 for
 * IPv6, and most cases sit just inside or just outside a limit. Several tests reuse one output
 * variable for all their cases, so a call that leaves old contents behind can show up in a later
 * case.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include "net/base/ip_endpoint.h"
#include "net/base/net_errors.h"
#include "net/base/net_util.h"
#include "support/hex.h"

namespace net {
namespace {

// The number of hex digits decides the family: 8 digits give an IPv4 address and 32 an IPv6 one.
IPAddressNumber Address(std::string_view hex) {
  const std::string bytes = test::FromHex(hex);
  return {bytes.begin(), bytes.end()};
}

const IPAddressNumber kIPv6Loopback = Address("0000 0000 0000 0000 0000 0000 0000 0001");

TEST(IPLiteral, ReadsDottedIPv4AndRefusesMistypedText) {
  // The last text shows how lenient the reader is: leading space and signs pass, 010 is decimal 10
  // and not octal 8, the x after the 4 is skipped, and so is a fifth part.
  const std::pair<const char*, const char*> kAccepted[] = {
      {"1.2.3.4", "1.2.3.4"}, {"255.0.0.255", "255.0.0.255"}, {" 010.+2.-0.4x.5", "10.2.0.4"}};
  IPAddressNumber address;
  for (const auto& [text, expected] : kAccepted) {
    ASSERT_TRUE(ParseIPLiteralToNumber(text, &address)) << text;
    EXPECT_EQ(IPAddressToString(address), expected);
  }
  // 4294967297 is 2^32 + 1, which would pass as 1 if the number wrapped in 32 bits.
  for (const char* text : {"", "1.2.3", "1.2.3.", "1..3.4", "localhost", "::1", "1.2.3.4:80",
                           "256.1.1.1", "300.2.3.4", "a.b.c.d", "1.-2.3.4", "1.2.3.4294967297"}) {
    EXPECT_FALSE(ParseIPLiteralToNumber(text, &address)) << text;
  }
  // The view ends before the 5, so the reader must stop at the view's length and not at the
  // terminating null.
  ASSERT_TRUE(ParseIPLiteralToNumber(std::string_view("1.2.3.45", 7), &address));
  EXPECT_EQ(address[3], 4);
}

TEST(IPLiteral, ReadsCidrBlocks) {
  IPAddressNumber address;
  size_t bits = 0;
  ASSERT_TRUE(ParseCIDRBlock(" 10.0.0.0 / 8 ", &address, &bits));
  EXPECT_EQ(address, IPAddressNumber({10, 0, 0, 0}));
  EXPECT_EQ(bits, 8u);
  for (const char* text : {"10.0.0.0", "10.0.0.0/", "10.0.0.0/33", "10.0.0.0/-1", "10.0.0.0/8/1"}) {
    EXPECT_FALSE(ParseCIDRBlock(text, &address, &bits)) << text;
  }
}

TEST(IPPrefix, KnowsTheReservedRanges) {
  // 647fffff and 64800000 in the next list are neighbours on the two sides of a range's end, and
  // so are ac1fffff and ac200000.
  for (const char* hex : {"64400001", "647fffff", "ac1fffff", "efffffff", "c6130000",
                          "fe80 0000 0000 0000 0000 0000 0000 0001"}) {
    EXPECT_TRUE(IsIPAddressReserved(Address(hex))) << hex;
  }
  // 0a00000000 has five bytes, the length of neither family, and is therefore in no range although
  // it begins like a private IPv4 address.
  for (const char* hex : {"64800000", "ac200000", "08080808", "c0000300", "0a00000000",
                          "2001 0db8 0000 0000 0000 0000 0000 0001"}) {
    EXPECT_FALSE(IsIPAddressReserved(Address(hex))) << hex;
  }
}

TEST(IPPrefix, MatchesAcrossFamiliesThroughTheMappedForm) {
  const IPAddressNumber ip = {127, 0, 0, 1};
  const IPAddressNumber mapped = ConvertIPv4NumberToIPv6Number(ip);
  EXPECT_EQ(mapped, Address("0000 0000 0000 0000 0000 ffff 7f00 0001"));
  EXPECT_EQ(ConvertIPv4MappedToIPv4(mapped), ip);
  EXPECT_FALSE(IsIPv4Mapped(kIPv6Loopback));

  // A prefix given in mapped form counts the 96 leading bits of the mapping too: 96 + 8 = 104.
  EXPECT_TRUE(IPNumberMatchesPrefix(ip, ConvertIPv4NumberToIPv6Number({127, 0, 0, 0}), 104));
  // Here the prefix is IPv4, so its length counts IPv4 bits. The addresses differ in the last bit
  // alone, which 31 leaves out and 32 takes in.
  EXPECT_TRUE(IPNumberMatchesPrefix(mapped, {127, 0, 0, 0}, 31));
  EXPECT_FALSE(IPNumberMatchesPrefix(mapped, {127, 0, 0, 0}, 32));
  // 128 sets the top bit of the second byte, so only the first 8 bits agree. The mask below has 8
  // + 8 + 4 bits set.
  EXPECT_EQ(CommonPrefixLength({10, 0, 0, 0}, {10, 128, 0, 0}), 8u);
  EXPECT_EQ(MaskPrefixLength({255, 255, 240, 0}), 20u);
}

TEST(IPEndPoint, PrintsAndSorts) {
  EXPECT_EQ(IPEndPoint({10, 1, 2, 3}, 443).ToString(), "10.1.2.3:443");
  EXPECT_EQ(IPEndPoint(kIPv6Loopback, 80).ToString(), "[0:0:0:0:0:0:0:1]:80");
  EXPECT_EQ(IPEndPoint().ToString(), ":0");
  // The address is compared before the port, and in the next line an IPv4 address sorts before an
  // IPv6 one whatever its bytes.
  EXPECT_LT(IPEndPoint({10, 0, 0, 1}, 9), IPEndPoint({10, 0, 0, 2}, 1));
  EXPECT_LT(IPEndPoint({255, 0, 0, 1}, 9), IPEndPoint(kIPv6Loopback, 1));
}

TEST(IPEndPoint, ConvertsToAndFromSocketAddressesOfSufficientLength) {
  // The family is in host order, here little-endian, and the port in network order: 443 is 01bb.
  // The sizes are 16 and 28 bytes, and the whole of each is compared, so the padding and the
  // unused IPv6 fields must be zero.
  const struct {
    IPEndPoint endpoint;
    const char* bytes;
  } kCases[] = {
      {{{10, 1, 2, 3}, 443}, "0200 01bb 0a010203 0000000000000000"},
      {{kIPv6Loopback, 443}, "0a00 01bb 00000000 00000000000000000000000000000001 00000000"}};
  for (const auto& c : kCases) {
    const std::string bytes = test::FromHex(c.bytes);
    SockaddrStorage storage;
    ASSERT_TRUE(c.endpoint.ToSockAddr(storage.addr, &storage.addr_len));
    const SockaddrStorage copy = storage;
    // A copy must point at its own storage; with the pointer merely copied it would refer to the
    // original's.
    EXPECT_NE(copy.addr, storage.addr);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(copy.addr), copy.addr_len), bytes);
    EXPECT_EQ(GetPortFromSockaddr(copy.addr, copy.addr_len), 443);
    EXPECT_EQ(NetAddressToStringWithPort(copy.addr, copy.addr_len), c.endpoint.ToString());

    // One byte too few must be refused in both directions, with the length and the endpoint left
    // as they were.
    uint32_t too_short = bytes.size() - 1;
    IPEndPoint read;
    EXPECT_FALSE(c.endpoint.ToSockAddr(storage.addr, &too_short));
    EXPECT_EQ(too_short, bytes.size() - 1);
    EXPECT_FALSE(read.FromSockAddr(copy.addr, too_short));
    EXPECT_EQ(read, IPEndPoint());
  }
}

TEST(NetUtil, RecognisesLocalHostNames) {
  const IPEndPoint ipv6(kIPv6Loopback, 80);
  const IPEndPoint ipv4({127, 0, 0, 1}, 80);
  // Case and a final dot do not matter, and a name below localhost counts, but the match must
  // begin at a dot, which rules out notlocalhost.
  const std::pair<const char*, AddressList> kCases[] = {{"LOCALHOST.", {ipv6, ipv4}},
                                                        {"foo.localhost", {ipv6, ipv4}},
                                                        {"localhost6.localdomain6", {ipv6}},
                                                        {"notlocalhost", {}}};
  AddressList addresses;
  for (const auto& [name, expected] : kCases) {
    EXPECT_EQ(ResolveLocalHostname(name, 80, &addresses), !expected.empty()) << name;
    // The list still holds the previous case's result when the call starts, so each call has to
    // replace it, and a refused name has to leave it empty.
    EXPECT_EQ(addresses, expected) << name;
    EXPECT_EQ(IsLocalhost(name), !expected.empty()) << name;
  }
  EXPECT_TRUE(IsLocalhost("127.255.0.1"));
  EXPECT_FALSE(IsLocalhost("128.0.0.1"));
}

TEST(NetUtil, MakesADescriptorNonBlocking) {
  // O_APPEND is there to show that the new flag is added to those already set and does not replace
  // them.
  const int fd = open("/dev/null", O_WRONLY | O_APPEND);
  ASSERT_EQ(SetNonBlocking(fd), 0);
  EXPECT_EQ(fcntl(fd, F_GETFL) & (O_NONBLOCK | O_APPEND), O_NONBLOCK | O_APPEND);
  close(fd);
  EXPECT_EQ(SetNonBlocking(-1), -1);
}

TEST(NetErrors, HaveNames) {
  EXPECT_EQ(ErrorToString(-102), "net::ERR_CONNECTION_REFUSED");
  EXPECT_EQ(ErrorToShortString(0), "OK");
  EXPECT_EQ(ErrorToShortString(-128), "ERR_<unknown>");
}

}  // namespace
}  // namespace net
