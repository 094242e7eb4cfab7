#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// The one place where UTF-8 is decoded, so that all readers agree on where bad input ends.

namespace base_utf8 {

// The result for an ill-formed sequence.
inline constexpr int32_t kSentinel = -1;

// Strictness. From 0 up, bad input gives an entry of `utf8_errorValue` in place of the sentinel;
// from 1 up, so do noncharacters.
inline constexpr int8_t kAllowSurrogates = -2;
inline constexpr int8_t kReturnSentinel = -1;

// The number of trail bytes that a lead byte announces.
extern const std::array<uint8_t, 256> utf8_countTrailBytes;
// By number of trail bytes: the least value that is not overlong.
inline constexpr std::array<int32_t, 4> utf8_minLegal = {0, 0x80, 0x800, 0x10000};
// By number of trail bytes consumed.
inline constexpr std::array<int32_t, 6> utf8_errorValue = {0x15,     0x9F,      0xFFFF,
                                                           0x10FFFF, 0x3FFFFFF, 0x7FFFFFFF};

// Decodes the rest of a sequence whose non-ASCII `lead` stands just before `*index`. An ill-formed
// one takes with it the trail bytes that follow, up to the number announced.
int32_t utf8_nextCharSafeBody(const uint8_t* s, int32_t* index, int32_t length, int32_t lead,
                              int8_t strict);

// Decodes the character at `*index`, which must be below `length`, and moves the index past it.
inline int32_t NextChar(const char* text, int32_t* index, int32_t length) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text);
  const int32_t first = bytes[(*index)++];
  return first < 0x80 ? first : utf8_nextCharSafeBody(bytes, index, length, first, kReturnSentinel);
}

}  // namespace base_utf8
