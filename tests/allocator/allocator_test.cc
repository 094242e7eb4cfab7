#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>

#include <new>
#include <vector>

#include "base/memory/held_cost.h"

namespace {

// Keeps the compiler from dropping an allocation that is never used.
void* volatile g_block;

TEST(Allocator, GivesSpareBytesUpToTheLimit) {
  for (const size_t size : {size_t{0}, size_t{1000}, size_t{99'999'999}}) {
    g_block = operator new(size);
    EXPECT_GE(malloc_usable_size(g_block), size + 64);
    operator delete(g_block);
  }
  EXPECT_DEATH(g_block = operator new(100'000'000), "size < 100 \\* 1000 \\* 1000");
  EXPECT_DEATH(g_block = operator new[](100'000'000), "size < 100 \\* 1000 \\* 1000");
}

// What the bounds charge for an allocation is never less than what the C library hands out for it,
// and not much more. Many blocks are held at once, so that blocks freed earlier and kept for reuse
// do not hide what new ones take.
TEST(Allocator, WhatAHeldBufferCostsCoversWhatTheAllocatorGives) {
  constexpr int kBlocks = 4096;
  for (const size_t size : {size_t{0}, size_t{1}, size_t{8}, size_t{16}, size_t{40}, size_t{100},
                            size_t{1000}, size_t{4000}}) {
    std::vector<void*> blocks(kBlocks);
    const size_t before = mallinfo2().uordblks;
    for (void*& block : blocks) block = operator new(size);
    const size_t taken = (mallinfo2().uordblks - before) / kBlocks;
    for (void* block : blocks) operator delete(block);
    EXPECT_GE(held_cost::OfAllocation(size), taken) << size;
    EXPECT_LE(held_cost::OfAllocation(size), taken + 16) << size;
  }
}

TEST(Allocator, ExhaustionIsFatal) {
  const auto exhaust = [] {
    const rlimit limit{256 << 20, 256 << 20};
    setrlimit(RLIMIT_AS, &limit);
    for (int i = 0; i < 4; ++i) g_block = operator new(90'000'000);
  };
  EXPECT_DEATH(exhaust(), "Out of memory");
}

}  // namespace
