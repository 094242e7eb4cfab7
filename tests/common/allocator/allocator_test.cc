#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>

#include <new>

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

TEST(Allocator, ExhaustionIsFatal) {
  const auto exhaust = [] {
    const rlimit limit{256 << 20, 256 << 20};
    setrlimit(RLIMIT_AS, &limit);
    for (int i = 0; i < 4; ++i) g_block = operator new(90'000'000);
  };
  EXPECT_DEATH(exhaust(), "Out of memory");
}

}  // namespace
