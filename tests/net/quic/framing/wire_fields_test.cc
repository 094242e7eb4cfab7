/*
 * Checks the wire forms of single fields at their edges: reads and writes that overrun, 16-bit
 * floats that lose precision, and socket addresses of the wrong length or family.
 */
#include <gtest/gtest.h>

#include "net/quic/framing/quic_data_reader.h"
#include "net/quic/framing/quic_data_writer.h"
#include "net/quic/framing/quic_socket_address_coder.h"
#include "support/hex.h"

namespace net {
namespace {

using test::FromHex;
using test::ToHex;

TEST(QuicDataReader, AFailedReadExhaustsIt) {
  const std::string bytes = FromHex("0200 6162 0500 6162");
  QuicDataReader reader(bytes);
  std::string_view piece;
  ASSERT_TRUE(reader.ReadStringPiece16(&piece));
  // The second length claims 5 bytes but only 2 remain; the failure leaves `piece` alone and moves
  // the reader to its end.
  EXPECT_FALSE(reader.ReadStringPiece16(&piece));
  EXPECT_EQ(piece, "ab");
  EXPECT_TRUE(reader.IsDoneReading());
}

TEST(QuicDataWriter, WritesNothingThatDoesNotFit) {
  char buffer[5];
  QuicDataWriter writer(sizeof(buffer), buffer);
  ASSERT_TRUE(writer.WriteRepeatedByte(0xAB, 3));
  EXPECT_FALSE(writer.WriteUInt32(1));
  EXPECT_FALSE(writer.WriteUInt48(1));
  EXPECT_FALSE(writer.WriteRepeatedByte(1, 3));
  // 65536 is one more than a 16-bit length can state.
  EXPECT_FALSE(writer.WriteStringPiece16(std::string(65536, 'x')));
  // Padding zeroes the 2 bytes left, which shows that the refused writes used up no space.
  writer.WritePadding();
  EXPECT_EQ(ToHex({writer.data(), writer.length()}), "ababab0000");
}

// From 4096 the step between values is 2, so 8191 is stored as 0x17ff, low byte first, and reads
// back as 0xfff << 1 = 8190.
TEST(UFloat16, RoundsDownAndSaturates) {
  const struct {
    uint64_t value;
    const char* bytes;
    uint64_t read_back;
  } kCases[] = {{4095, "ff0f", 4095},
                {4096, "0010", 4096},
                {4097, "0010", 4096},
                {8191, "ff17", 8190},
                {8192, "0018", 8192},
                {0x3FFBFFFFFFF, "feff", 0x3FF80000000},
                {1ULL << 63, "ffff", 0x3FFC0000000}};
  for (const auto& c : kCases) {
    char buffer[2];
    ASSERT_TRUE(QuicDataWriter(2, buffer).WriteUFloat16(c.value));
    EXPECT_EQ(ToHex({buffer, 2}), c.bytes);
    uint64_t value = 0;
    ASSERT_TRUE(QuicDataReader(buffer, 2).ReadUFloat16(&value));
    EXPECT_EQ(value, c.read_back);
  }
}

TEST(QuicSocketAddressCoder, DecodesOnlyAWholeAddress) {
  QuicSocketAddressCoder coder;
  const auto decode = [&](const std::string& b) { return coder.Decode(b.data(), b.size()); };
  EXPECT_EQ(coder.Encode(), "");
  for (const char* hex : {"0a00 20010db8000000000000000000000001 bb01", "0200 c0a80102 bb01"}) {
    ASSERT_TRUE(decode(FromHex(hex)));
    EXPECT_EQ(coder.Encode(), FromHex(hex));
  }
  // In turn: a cut-off family, an unknown family, an IPv6 family with 4 address bytes, and a byte
  // too many.
  for (const char* hex :
       {"02", "0300 01020304 0100", "0a00 01020304 0100", "0200 01020304 010000"}) {
    EXPECT_FALSE(decode(FromHex(hex))) << hex;
  }
  // Failed decodes leave the last good address in place, so the IPv4 one must come last above.
  EXPECT_EQ(IPEndPoint(coder.ip(), coder.port()).ToString(), "192.168.1.2:443");
}

}  // namespace
}  // namespace net
