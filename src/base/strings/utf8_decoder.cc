#include "base/strings/utf8_decoder.h"

#include <bit>

#include "base/strings/utf_string_conversion_utils.h"

namespace base_utf8 {
namespace {

constexpr int kBitsPerTrailByte = 6;
constexpr uint8_t kTrailBits = 0x3F;

constexpr std::array<uint8_t, 256> CountTrailBytesOfEachLead() {
  std::array<uint8_t, 256> counts{};
  for (unsigned lead = 0xC0; lead <= 0xFD; ++lead) {
    counts[lead] = static_cast<uint8_t>(std::countl_one(static_cast<uint8_t>(lead)) - 1);
  }
  return counts;
}

bool IsTrailByte(uint8_t byte) { return (byte & ~kTrailBits) == 0x80; }

bool IsAcceptable(int32_t value, size_t trail_count, int8_t strict) {
  if (trail_count == 0 || trail_count >= utf8_minLegal.size()) return false;
  if (value < utf8_minLegal[trail_count]) return false;
  const auto code_point = static_cast<uint32_t>(value);
  if (strict == kAllowSurrogates) return code_point <= 0x10FFFF;
  return strict > 0 ? base::IsValidCharacter(code_point) : base::IsValidCodepoint(code_point);
}

}  // namespace

constinit const std::array<uint8_t, 256> utf8_countTrailBytes = CountTrailBytesOfEachLead();

int32_t utf8_nextCharSafeBody(const uint8_t* s, int32_t* index, int32_t length, int32_t lead,
                              int8_t strict) {
  const size_t announced = utf8_countTrailBytes[static_cast<uint8_t>(lead)];
  int32_t value = lead & (kTrailBits >> announced);
  size_t consumed = 0;
  for (; consumed < announced && *index < length && IsTrailByte(s[*index]); ++consumed) {
    value = (value << kBitsPerTrailByte) | (s[(*index)++] & kTrailBits);
  }
  if (consumed == announced && IsAcceptable(value, announced, strict)) return value;
  return strict < 0 ? kSentinel : utf8_errorValue[consumed];
}

}  // namespace base_utf8
