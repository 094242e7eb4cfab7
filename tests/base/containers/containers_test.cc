#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <unordered_map>

#include "base/containers/small_map.h"
#include "base/memory/ref_counted_memory.h"
#include "base/pickle.h"
#include "base/sha1.h"
#include "support/allocations/allocation_counter.h"
#include "support/hex.h"

namespace base {
namespace {

using test::FromHex;
using test::ToHex;
using testing::ElementsAre;
using testing::Pair;
using testing::UnorderedElementsAre;

std::string HexOf(const Pickle& pickle) { return ToHex({pickle.data(), pickle.size()}); }

TEST(Pickle, WritesAndReadsThePaddedLayout) {
  const std::string bytes = FromHex(
      "34000000 01000000 34120000 feffffff ffffffff 0000c03f"
      "05000000 68656c6c 6f000000 01000000 ac200000 02000000 61620000 7a000000");
  Pickle written;
  written.WriteBool(true);
  written.WriteUInt16(0x1234);
  written.WriteInt64(-2);
  written.WriteFloat(1.5);
  written.WriteString("hello");
  written.WriteString16(u"€");
  written.WriteData("ab", 2);
  written.WriteBytes("z", 1);
  EXPECT_FALSE(written.WriteData("ab", -1));
  EXPECT_EQ(HexOf(written), ToHex(bytes));

  const std::string misaligned = "?" + bytes;
  PickleIterator reader(Pickle(misaligned.data() + 1, bytes.size()));
  bool flag = false;
  uint16_t small = 0;
  int64_t large = 0;
  float real = 0;
  std::string text;
  string16 text16;
  const char* data = nullptr;
  int length = 0;
  EXPECT_TRUE(reader.ReadBool(&flag) && flag);
  EXPECT_TRUE(reader.ReadUInt16(&small) && small == 0x1234);
  EXPECT_TRUE(reader.ReadInt64(&large) && large == -2);
  EXPECT_TRUE(reader.ReadFloat(&real) && real == 1.5);
  EXPECT_TRUE(reader.ReadString(&text) && text == "hello");
  EXPECT_TRUE(reader.ReadString16(&text16) && text16 == u"€");
  EXPECT_TRUE(reader.ReadData(&data, &length) && StringPiece(data, length) == "ab");
  EXPECT_TRUE(reader.ReadBytes(&data, 1) && *data == 'z');
  size_t size = 1;
  EXPECT_FALSE(reader.ReadSizeT(&size));
  EXPECT_EQ(size, 0u);

  // Only the first byte of a bool's unit counts, and anything but 0 is true.
  const std::pair<const char*, bool> kBools[] = {
      {"04000000 02000000", true}, {"04000000 ff000000", true}, {"04000000 00ffffff", false}};
  for (const auto& [hex, value] : kBools) {
    const std::string unit = FromHex(hex);
    EXPECT_TRUE(PickleIterator(Pickle(unit.data(), unit.size())).ReadBool(&flag)) << hex;
    EXPECT_EQ(flag, value) << hex;
  }
}

TEST(Pickle, GrowsByDoublingAndThenByPages) {
  Pickle pickle;
  std::vector<size_t> capacities;
  while (pickle.payload_size() < 9000) {
    const size_t capacity = pickle.GetTotalAllocatedSize() - 4;
    if (capacities.empty() || capacities.back() != capacity) capacities.push_back(capacity);
    pickle.WriteInt(0);
  }
  EXPECT_THAT(capacities, ElementsAre(64, 128, 256, 512, 1024, 2048, 4096, 8128, 16320));
}

TEST(Pickle, ABadLengthEndsTheReading) {
  for (const int length : {-1, 5, INT32_MAX}) {
    Pickle pickle;
    pickle.WriteInt(length);
    pickle.WriteInt(2);
    PickleIterator reader(pickle);
    std::string text;
    bool flag = false;
    EXPECT_FALSE(reader.ReadString(&text));
    EXPECT_FALSE(reader.ReadBool(&flag));
  }

  // A count of units that overflows leaves the reader just behind it.
  Pickle pickle;
  pickle.WriteInt(1 << 30);
  pickle.WriteInt(2);
  PickleIterator reader(pickle);
  string16 text;
  bool flag = false;
  EXPECT_FALSE(reader.ReadString16(&text));
  EXPECT_TRUE(reader.ReadBool(&flag) && flag);
}

TEST(Pickle, AMalformedViewHasNoDataAndCopiesAsEmpty) {
  for (const char* hex :
       {"000000", "08000000 01000000", "ffffffff 01000000", "03000000 01000000"}) {
    const std::string bytes = FromHex(hex);
    const Pickle view(bytes.data(), bytes.size());
    bool flag = false;
    EXPECT_FALSE(PickleIterator(view).ReadBool(&flag)) << hex;
    Pickle assigned;
    assigned.WriteInt(1);
    assigned = view;
    EXPECT_EQ(HexOf(assigned), "00000000");
    EXPECT_EQ(HexOf(Pickle(view)), "00000000");
  }
}

TEST(Pickle, OnlyTheCopyOfAViewCanBeAppendedTo) {
  const std::string bytes = FromHex("04000000 aaaaaaaa 01000000");
  Pickle view(bytes.data(), bytes.size());
  Pickle copy(view);
  copy.WriteInt(2);
  EXPECT_EQ(HexOf(copy), "08000000aaaaaaaa0100000002000000");
  EXPECT_DEATH(view.WriteInt(2), "capacity_after_header_ != kCapacityReadOnly");

  const char* const start = bytes.data();
  EXPECT_EQ(Pickle::FindNext(8, start, start + 12), start + 12);
  EXPECT_EQ(Pickle::FindNext(8, start, start + 11), nullptr);
  EXPECT_EQ(Pickle::FindNext(4, start, start + 3), nullptr);
}

TEST(Sha1, GivesThePublishedDigests) {
  EXPECT_EQ(ToHex(SHA1HashString("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(ToHex(SHA1HashString("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // 56 bytes leave no room for the length, which goes into a second block.
  EXPECT_EQ(ToHex(SHA1HashString("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  EXPECT_EQ(SHA1HashString("abc").size(), 20u);

  SecureHashAlgorithm sha1;
  sha1.Update("forgotten", 9);
  sha1.Init();
  const std::string thousand(1000, 'a');
  for (int i = 0; i < 1000; ++i) sha1.Update(thousand.data(), thousand.size());
  sha1.Final();
  EXPECT_EQ(ToHex(std::string(sha1.Digest().begin(), sha1.Digest().end())),
            "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(RefCountedMemory, ComparesByContentWhateverHoldsIt) {
  std::string text = "abc";
  std::vector<uint8_t> bytes = {'a', 'b', 'c'};
  const scoped_refptr<RefCountedMemory> kinds[] = {
      RefCountedString::TakeString(&text), RefCountedBytes::TakeVector(&bytes),
      MakeRefCounted<RefCountedMallocedMemory>(strdup("abc"), 3)};
  EXPECT_TRUE(text.empty() && bytes.empty());
  for (const auto& memory : kinds) {
    EXPECT_TRUE(memory->Equals(MakeRefCounted<RefCountedStaticMemory>("abc", 3)));
    EXPECT_FALSE(memory->Equals(MakeRefCounted<RefCountedStaticMemory>("abd", 3)));
    EXPECT_FALSE(memory->Equals(MakeRefCounted<RefCountedBytes>()));
    EXPECT_FALSE(memory->Equals(nullptr));
  }
  EXPECT_EQ(MakeRefCounted<RefCountedString>()->front(), nullptr);
  EXPECT_TRUE(MakeRefCounted<RefCountedString>()->Equals(MakeRefCounted<RefCountedBytes>()));
}

TEST(SmallMap, AllocatesOnlyOnceItOutgrowsItsArray) {
  SmallMap<std::unordered_map<int, int>, 2> map;
  for (int round = 0; round < 2; ++round) {
    const test::AllocationCounter allocations;
    map[2] = 20;
    EXPECT_TRUE(map.insert({1, 10}).second);
    EXPECT_FALSE(map.insert({2, 99}).second);
    ++map[1];
    EXPECT_TRUE(map.find(3) == map.end());
    EXPECT_EQ(allocations.count(), 0u);
    EXPECT_THAT(map, ElementsAre(Pair(2, 20), Pair(1, 11)));

    const test::AllocationCounter growth;
    map[3] = 30;
    EXPECT_GT(growth.count(), 0u);
    EXPECT_FALSE(map.insert({2, 99}).second);
    EXPECT_THAT(map, UnorderedElementsAre(Pair(1, 11), Pair(2, 20), Pair(3, 30)));
    map.clear();
  }
}

TEST(SmallMap, MovesItsValuesIntoTheMap) {
  SmallMap<std::unordered_map<std::string, std::unique_ptr<int>>> map;
  for (int i = 0; i < 5; ++i) map.insert({std::to_string(i), std::make_unique<int>(i)});
  EXPECT_TRUE(map.UsingFullMap());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(*std::as_const(map).find(std::to_string(i))->second, i);
}

}  // namespace
}  // namespace base
