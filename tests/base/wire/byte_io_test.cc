#include "base/byte_io.h"

#include <gtest/gtest.h>

#include <array>

#include "support/hex.h"

namespace base {
namespace {

TEST(ByteReader, ReadsBothOrdersAndConsumesNothingPastTheEnd) {
  const std::string bytes = test::FromHex("01 02 03 04 05");
  uint32_t word = 0;
  EXPECT_TRUE(LittleEndianReader(AsBytes(bytes)).Read(word));
  EXPECT_EQ(word, 0x04030201u);

  BigEndianReader reader(AsBytes(bytes));
  EXPECT_TRUE(reader.Read(word));
  EXPECT_EQ(word, 0x01020304u);
  EXPECT_FALSE(reader.Read(word));
  EXPECT_FALSE(reader.Skip(SIZE_MAX));
  EXPECT_EQ(reader.remaining(), 1u);
}

TEST(ByteWriter, StopsAtTheFirstFieldThatDoesNotFit) {
  std::array<uint8_t, 5> buffer;
  BigEndianWriter writer(buffer);
  EXPECT_TRUE(writer.Write<uint16_t>(0x0102).WriteZeros(1).ok());
  EXPECT_FALSE(writer.Write<uint32_t>(3).Write<uint8_t>(4).ok());
  EXPECT_EQ(test::ToHex(AsChars(writer.written())), "010200");
}

}  // namespace
}  // namespace base
