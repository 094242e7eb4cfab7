#include <algorithm>
#include <string_view>

#include "base/json/json_parser.h"
#include "base/strings/string_util.h"
#include "base/strings/utf_string_conversion_utils.h"

namespace base::internal {
namespace {

using enum JSONReader::JsonParseError;

constexpr size_t kByteDigits = 2;
constexpr size_t kUnitDigits = 4;
// After a lead surrogate, less than this is reported on the lead itself.
constexpr size_t kLeastRoomForTrail = 5;

constexpr uint32_t kFirstLeadSurrogate = 0xD800;
constexpr uint32_t kFirstTrailSurrogate = 0xDC00;
constexpr uint32_t kSurrogatesOfAKind = 0x400;
constexpr uint32_t kFirstSupplementary = 0x10000;

bool IsLeadSurrogate(uint32_t unit) { return unit - kFirstLeadSurrogate < kSurrogatesOfAKind; }
bool IsTrailSurrogate(uint32_t unit) { return unit - kFirstTrailSurrogate < kSurrogatesOfAKind; }

uint32_t CombineSurrogates(uint32_t lead, uint32_t trail) {
  return kFirstSupplementary + (lead - kFirstLeadSurrogate) * kSurrogatesOfAKind +
         (trail - kFirstTrailSurrogate);
}

std::optional<uint32_t> DecodeEscapeLetter(char letter) {
  switch (letter) {
    case '"':
    case '\\':
    case '/':
      return letter;
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    case 'v':
      return '\v';
    default:
      return std::nullopt;
  }
}

}  // namespace

void JSONParser::StringBuilder::Append(char c) {
  if (string_) return string_->push_back(c);
  view_.set(view_.data(), view_.size() + 1);
}

void JSONParser::StringBuilder::AppendCodePoint(uint32_t code_point) {
  WriteUnicodeCharacter(code_point, &AsString());
}

void JSONParser::StringBuilder::Convert() {
  if (string_) return;
  string_ = view_.as_string();
  view_.clear();
}

std::string& JSONParser::StringBuilder::AsString() {
  Convert();
  return *string_;
}

std::optional<JSONParser::StringBuilder> JSONParser::ConsumeStringRaw() {
  ++cursor_.index;
  if (AtEnd()) {
    ReportError(kErrorSyntax, cursor_.index);
    return std::nullopt;
  }
  StringBuilder builder(Rest().data());
  while (!AtEnd()) {
    if (Accept('"')) return builder;
    if (Accept('\\')) {
      if (!ConsumeEscape(builder)) return std::nullopt;
    } else if (static_cast<uint8_t>(Peek()) >= 0x80) {
      if (!ConsumeMultiByteCharacter(builder)) return std::nullopt;
    } else {
      builder.Append(text_[cursor_.index++]);
    }
  }
  ReportError(kErrorSyntax);
  return std::nullopt;
}

bool JSONParser::ConsumeMultiByteCharacter(StringBuilder& builder) {
  std::string_view rest = Rest();
  const std::optional<uint32_t> code_point = TakeUnicodeCharacter(&rest);
  cursor_.index = text_.size() - rest.size();
  if (!code_point || !IsValidCharacter(*code_point)) {
    ReportError(kErrorUnsupportedEncoding);
    return false;
  }
  builder.AppendCodePoint(*code_point);
  return true;
}

// Starts on the letter after the backslash.
bool JSONParser::ConsumeEscape(StringBuilder& builder) {
  std::optional<uint32_t> code_point;
  if (Accept('x')) {
    code_point = DecodeByte();
  } else if (Accept('u')) {
    code_point = DecodeUTF16();
  } else if ((code_point = DecodeEscapeLetter(Peek()))) {
    ++cursor_.index;
  } else {
    ReportError(kErrorInvalidEscape);
  }
  if (code_point) builder.AppendCodePoint(*code_point);
  return code_point.has_value();
}

std::optional<uint32_t> JSONParser::DecodeByte() {
  if (!AtEnd()) return ConsumeHexDigits(kByteDigits);
  ReportError(kErrorInvalidEscape);
  return std::nullopt;
}

std::optional<uint32_t> JSONParser::DecodeUTF16() {
  const auto fail_at = [this](size_t position) {
    ReportError(kErrorInvalidEscape, position);
    return std::nullopt;
  };
  std::optional<uint32_t> code_point = ConsumeHexDigits(kUnitDigits);
  if (!code_point) return std::nullopt;
  if (IsLeadSurrogate(*code_point) && Rest().size() >= kLeastRoomForTrail) {
    if (!Accept('\\') || !Accept('u')) return fail_at(cursor_.index);
    const std::optional<uint32_t> trail = ConsumeHexDigits(kUnitDigits);
    if (!trail) return std::nullopt;
    if (IsTrailSurrogate(*trail)) code_point = CombineSurrogates(*code_point, *trail);
  }
  // A surrogate that found no partner is refused here too.
  if (!IsValidCharacter(*code_point)) return fail_at(cursor_.index - 1);
  return code_point;
}

std::optional<uint32_t> JSONParser::ConsumeHexDigits(size_t count) {
  const StringPiece digits = Rest().substr(0, count);
  if (digits.size() < count || !std::ranges::all_of(digits, IsHexDigit)) {
    ReportError(kErrorInvalidEscape, cursor_.index);
    return std::nullopt;
  }
  uint32_t value = 0;
  for (const char digit : digits) value = value * 16 + HexDigitToInt(digit);
  cursor_.index += count;
  return value;
}

}  // namespace base::internal
