#include "base/json/string_escape.h"

#include <cstdint>
#include <limits>

#include "base/logging.h"
#include "base/strings/stringprintf.h"
#include "base/strings/utf_string_conversion_utils.h"

namespace base {
namespace {

constexpr char kU16EscapeFormat[] = "\\u%04X";
constexpr int32_t kint32max = std::numeric_limits<int32_t>::max();
constexpr uint32_t kFirstPrintable = 0x20;
constexpr uint32_t kLastPrintableAscii = 0x7E;

bool EscapeSpecialCodePoint(uint32_t code_point, std::string* dest) {
  static constexpr struct {
    uint32_t code_point;
    const char* text;
  } kEscapes[] = {
      {'\b', "\\b"},
      {'\t', "\\t"},
      {'\n', "\\n"},
      {'\f', "\\f"},
      {'\r', "\\r"},
      {'"', "\\\""},
      {'\\', "\\\\"},
      // Legal in JSON, but not safe where the text is embedded in a page or a script.
      {'<', "\\u003C"},
      {0x2028, "\\u2028"},
      {0x2029, "\\u2029"},
  };
  for (const auto& escape : kEscapes) {
    if (escape.code_point != code_point) continue;
    dest->append(escape.text);
    return true;
  }
  return false;
}

template <typename Char>
bool EscapeText(std::basic_string_view<Char> str, bool quoted, std::string* dest) {
  if (quoted) dest->push_back('"');
  CHECK(str.length() <= static_cast<size_t>(kint32max));
  bool valid = true;
  while (!str.empty()) {
    const std::optional<uint32_t> read = TakeUnicodeCharacter(&str);
    if (!read) valid = false;
    const uint32_t code_point = read.value_or(kUnicodeReplacementCharacter);
    if (EscapeSpecialCodePoint(code_point, dest)) continue;
    if (code_point < kFirstPrintable) {
      StringAppendF(dest, kU16EscapeFormat, code_point);
    } else {
      WriteUnicodeCharacter(code_point, dest);
    }
  }
  if (quoted) dest->push_back('"');
  return valid;
}

}  // namespace

bool EscapeJSONString(StringPiece str, bool quoted, std::string* dest) {
  return EscapeText(str, quoted, dest);
}

bool EscapeJSONString(StringPiece16 str, bool quoted, std::string* dest) {
  return EscapeText(str, quoted, dest);
}

std::string GetQuotedJSONString(StringPiece str) {
  std::string dest;
  EscapeJSONString(str, true, &dest);
  return dest;
}

std::string GetQuotedJSONString(StringPiece16 str) {
  std::string dest;
  EscapeJSONString(str, true, &dest);
  return dest;
}

std::string EscapeBytesAsInvalidJSONString(StringPiece str, bool quoted) {
  std::string dest;
  if (quoted) dest.push_back('"');
  for (const char c : str) {
    const uint32_t byte = static_cast<uint8_t>(c);
    if (EscapeSpecialCodePoint(byte, &dest)) continue;
    if (byte >= kFirstPrintable && byte <= kLastPrintableAscii) {
      dest.push_back(c);
    } else {
      StringAppendF(&dest, kU16EscapeFormat, byte);
    }
  }
  if (quoted) dest.push_back('"');
  return dest;
}

}  // namespace base
