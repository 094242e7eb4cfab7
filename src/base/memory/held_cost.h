#pragma once

// What a buffer that the process holds really costs: the bytes asked for, the spare bytes that the
// programs' operator new adds to every allocation, and the C library's header and rounding of each
// block. Every bound on what a peer can make the process hold charges by these functions, so that a
// peer who sends many small frames pays for what they really take, not for their payload. Pure
// functions of sizes; any thread. Header only, so that every library can reach it.

#include <algorithm>
#include <cstddef>
#include <string>

namespace held_cost {

#ifdef FENROW_SANITIZED
// Sanitizer builds keep their own allocator: no spare bytes, but a redzone around each block.
inline constexpr size_t kSpareBytes = 0;
#else
// The programs' operator new asks the C library for this much beyond every request.
inline constexpr size_t kSpareBytes = 64;
#endif

namespace internal {

#ifdef FENROW_SANITIZED
// The redzone that a sanitizer's allocator keeps beside a block of `size` bytes, which grows with
// the block; the thread sanitizer keeps none, and this errs on the side of more.
constexpr size_t RedzoneOf(size_t size) {
  size_t redzone = 16;
  for (size_t limit = 64; redzone < 2048 && size > limit - redzone; limit *= 2) redzone *= 2;
  return redzone;
}
// Blocks come in size classes: steps of 16 up to 256, then four classes to each power of two.
constexpr size_t SizeClassOf(size_t size) {
  if (size <= 256) return std::max<size_t>(16, (size + 15) / 16 * 16);
  size_t power = 256;
  while (power * 2 < size) power *= 2;
  const size_t step = power / 4;
  return (size + step - 1) / step * step;
}
#endif

}  // namespace internal

// What one allocation of `request` bytes takes from the process.
constexpr size_t OfAllocation(size_t request) {
#ifdef FENROW_SANITIZED
  return internal::SizeClassOf(request + internal::RedzoneOf(request));
#else
  // The C library's block: one header word, a multiple of 16 bytes, and at least 32.
  constexpr size_t kHeader = sizeof(size_t);
  constexpr size_t kAlignment = 16;
  constexpr size_t kSmallest = 32;
  const size_t block = (request + kSpareBytes + kHeader + kAlignment - 1) / kAlignment * kAlignment;
  return std::max(block, kSmallest);
#endif
}

// The characters that a string keeps inside itself.
inline constexpr size_t kStringInPlace = 15;

// What a string's characters take beyond the string object itself: nothing while they fit in it,
// otherwise one allocation of its capacity and the terminating zero.
constexpr size_t OfStringBytes(size_t capacity) {
  return capacity <= kStringInPlace ? 0 : OfAllocation(capacity + 1);
}
inline size_t OfStringBytes(const std::string& text) { return OfStringBytes(text.capacity()); }

// What the characters of a string that held none take once `length` are assigned: a string that
// outgrows its room inside itself takes at least twice that room.
constexpr size_t OfStringHolding(size_t length) {
  if (length <= kStringInPlace) return 0;
  return OfStringBytes(std::max(length, 2 * kStringInPlace));
}

// What an object of type T that is allocated on its own takes, a container's node for instance.
template <typename T>
constexpr size_t Of() {
  return OfAllocation(sizeof(T));
}

}  // namespace held_cost
