/*
 * Checks the ring's capacity and its peeking calls on one thread, then its order between one
 * producer and one consumer. The items are pointers into a vector that outlives the ring.
 */
#include "include/orvel/tf_ring_buffer.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

TEST(RingBuffer, HoldsOneItemLessThanItsSlotsAlsoAcrossTheWrap) {
  std::vector<int> items(2048);
  TFRingBuffer<int*> ring(2048);
  int* out = nullptr;
  // Each round moves 2047 items through 2048 slots, so the later rounds start at another slot and
  // run across the wrap.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 2047; ++i) ASSERT_TRUE(ring.push(&items[i]));
    EXPECT_FALSE(ring.push(&items[2047]));
    EXPECT_EQ(ring.count(), 2047);
    // Leaves three items, 2044 to 2046, so offset 1 is 2045 and offset 3 is past the end.
    for (int i = 0; i < 2044; ++i) ASSERT_TRUE(ring.pop(out) && out == &items[i]);

    int* last[10] = {};
    EXPECT_EQ(ring.front_n(last, 10), 3);
    EXPECT_EQ(last[2], &items[2046]);
    EXPECT_TRUE(ring.front_offset(1, out) && out == &items[2045]);
    EXPECT_FALSE(ring.front_offset(3, out));

    EXPECT_TRUE(ring.pop_front() && ring.pop_front() && ring.pop_front() && ring.is_empty());
    EXPECT_FALSE(ring.front(out) || ring.pop(out) || ring.pop_front());
    // The failed calls above must leave out as it was.
    EXPECT_EQ(out, &items[2045]);
  }
}

TEST(RingBuffer, HandsItemsToAnotherThreadInOrder) {
  std::vector<int> items(100'000);
  TFRingBuffer<int*> ring(2048);
  std::jthread producer([&] {
    for (size_t i = 0; i < items.size(); ++i) {
      // Written before the push, which has to make the value visible to the thread that takes the
      // pointer.
      items[i] = i;
      while (!ring.push(&items[i])) std::this_thread::yield();
    }
  });
  int misplaced = 0;
  for (int expected = 0; expected < std::ssize(items); ++expected) {
    int* item = nullptr;
    while (!ring.front(item)) std::this_thread::yield();
    misplaced += *item != expected;
    ring.pop_front();
  }
  EXPECT_EQ(misplaced, 0);
}

}  // namespace
