#include "base/strings/utf_string_conversion_utils.h"

#include "base/strings/utf8_decoder.h"

namespace base {
namespace {

constexpr uint32_t kFirstLeadSurrogate = 0xD800;
constexpr uint32_t kFirstTrailSurrogate = 0xDC00;
constexpr uint32_t kFirstSupplementary = 0x10000;
constexpr int kSurrogateBits = 10;
constexpr uint32_t kSurrogateMask = (1 << kSurrogateBits) - 1;

bool IsLeadSurrogate(uint32_t unit) { return (unit & ~kSurrogateMask) == kFirstLeadSurrogate; }
bool IsTrailSurrogate(uint32_t unit) { return (unit & ~kSurrogateMask) == kFirstTrailSurrogate; }

}  // namespace

bool ReadUnicodeCharacter(const char* src, int32_t src_len, int32_t* char_index,
                          uint32_t* code_point) {
  *code_point = static_cast<uint32_t>(base_utf8::NextChar(src, char_index, src_len));
  --*char_index;
  return IsValidCodepoint(*code_point);
}

bool ReadUnicodeCharacter(const char16* src, int32_t src_len, int32_t* char_index,
                          uint32_t* code_point) {
  const uint32_t first = src[*char_index];
  if (IsValidCodepoint(first)) {
    *code_point = first;
    return true;
  }
  const int32_t next = *char_index + 1;
  if (!IsLeadSurrogate(first) || next >= src_len || !IsTrailSurrogate(src[next])) return false;
  *code_point = kFirstSupplementary + ((first & kSurrogateMask) << kSurrogateBits) +
                (src[next] & kSurrogateMask);
  *char_index = next;
  return true;
}

bool ReadUnicodeCharacter(const wchar_t* src, int32_t /*src_len*/, int32_t* char_index,
                          uint32_t* code_point) {
  *code_point = static_cast<uint32_t>(src[*char_index]);
  return IsValidCodepoint(*code_point);
}

size_t WriteUnicodeCharacter(uint32_t code_point, std::string* output) {
  constexpr uint8_t kLeadMarks[] = {0x00, 0xC0, 0xE0, 0xF0};
  const size_t trail_count =
      size_t{code_point >= 0x80} + (code_point >= 0x800) + (code_point >= kFirstSupplementary);
  output->push_back(static_cast<char>(kLeadMarks[trail_count] | (code_point >> (6 * trail_count))));
  for (size_t left = trail_count; left-- > 0;) {
    output->push_back(static_cast<char>(0x80 | ((code_point >> (6 * left)) & 0x3F)));
  }
  return trail_count + 1;
}

size_t WriteUnicodeCharacter(uint32_t code_point, string16* output) {
  if (code_point < kFirstSupplementary) {
    output->push_back(static_cast<char16>(code_point));
    return 1;
  }
  const uint32_t bits = code_point - kFirstSupplementary;
  output->push_back(static_cast<char16>(kFirstLeadSurrogate + (bits >> kSurrogateBits)));
  output->push_back(static_cast<char16>(kFirstTrailSurrogate + (bits & kSurrogateMask)));
  return 2;
}

size_t WriteUnicodeCharacter(uint32_t code_point, std::wstring* output) {
  output->push_back(static_cast<wchar_t>(code_point));
  return 1;
}

}  // namespace base
