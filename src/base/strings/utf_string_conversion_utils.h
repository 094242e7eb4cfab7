#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/strings/string16.h"

namespace base {

inline constexpr uint32_t kUnicodeReplacementCharacter = 0xFFFD;

// Neither a surrogate nor beyond U+10FFFF.
constexpr bool IsValidCodepoint(uint32_t code_point) {
  return code_point < 0xD800 || (code_point >= 0xE000 && code_point <= 0x10FFFF);
}

// A valid code point that is no noncharacter either.
constexpr bool IsValidCharacter(uint32_t code_point) {
  const bool noncharacter =
      (code_point >= 0xFDD0 && code_point <= 0xFDEF) || (code_point & 0xFFFE) == 0xFFFE;
  return IsValidCodepoint(code_point) && !noncharacter;
}

// Reads the character that starts at `*char_index`, which must be below `src_len`, and leaves the
// index on the last unit consumed, ready for the caller's increment. True for a valid code point.
bool ReadUnicodeCharacter(const char* src, int32_t src_len, int32_t* char_index,
                          uint32_t* code_point);
bool ReadUnicodeCharacter(const char16* src, int32_t src_len, int32_t* char_index,
                          uint32_t* code_point);
bool ReadUnicodeCharacter(const wchar_t* src, int32_t src_len, int32_t* char_index,
                          uint32_t* code_point);

// Removes the first character from non-empty `text`, and returns it if it is a valid code point.
template <typename Char>
std::optional<uint32_t> TakeUnicodeCharacter(std::basic_string_view<Char>* text) {
  const auto length = static_cast<int32_t>(std::min<size_t>(text->size(), INT32_MAX));
  int32_t last = 0;
  uint32_t code_point = 0;
  const bool valid = ReadUnicodeCharacter(text->data(), length, &last, &code_point);
  text->remove_prefix(static_cast<size_t>(last) + 1);
  return valid ? std::optional(code_point) : std::nullopt;
}

// Appends a valid code point and returns the number of units that it took.
size_t WriteUnicodeCharacter(uint32_t code_point, std::string* output);
size_t WriteUnicodeCharacter(uint32_t code_point, string16* output);
size_t WriteUnicodeCharacter(uint32_t code_point, std::wstring* output);

// Both clear `output` and reserve its likely size, guessed from the first unit.
template <typename CHAR>
void PrepareForUTF8Output(const CHAR* src, size_t src_len, std::string* output) {
  output->clear();
  if (src_len == 0) return;
  output->reserve(static_cast<uint32_t>(src[0]) < 0x80 ? src_len : src_len * 3);
}

template <typename STRING>
void PrepareForUTF16Or32Output(const char* src, size_t src_len, STRING* output) {
  output->clear();
  if (src_len == 0) return;
  output->reserve(static_cast<uint8_t>(src[0]) < 0x80 ? src_len : src_len / 2);
}

}  // namespace base
