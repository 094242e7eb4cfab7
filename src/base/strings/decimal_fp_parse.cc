/*
 * Reads a double from the start of a text. strtod skips whitespace, takes a sign and lets
 * TakeMagnitude try the words before a decimal number. The Take functions share one shrinking view
 * of the input, so what remains of it at the end marks where reading stopped. std::from_chars does
 * the rounding, and the code around it settles the exponent's size, errno and the results that are
 * out of range.
 */
#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "base/strings/decimal_fp.h"
#include "base/strings/string_util.h"

// Each Take function removes what it reads from the start of `text`, and leaves `text` alone when
// it finds nothing.

namespace decimal_fp {
namespace {

using base::StringPiece;

constexpr double kInfinity = std::numeric_limits<double>::infinity();
// Larger exponents are cut to this, which also keeps the digit loop in TakeExponent from
// overflowing an int.
constexpr int kMaxExponent = 19'999;

bool TakeWord(StringPiece* text, StringPiece word) {
  if (!base::StartsWith(*text, word, base::kCaseInsensitiveASCII)) return false;
  text->remove_prefix(word.size());
  return true;
}

StringPiece TakeWhile(StringPiece* text, bool (*accept)(char32_t)) {
  const auto length = static_cast<size_t>(std::ranges::find_if_not(*text, accept) - text->begin());
  const StringPiece run = text->substr(0, length);
  text->remove_prefix(length);
  return run;
}

// True for a minus.
bool TakeSign(StringPiece* text) { return !TakeWord(text, "+") && TakeWord(text, "-"); }

int TakeExponent(StringPiece* text) {
  // Work is done on a copy, so for "1e" or "1e+" the "e" stays unread and the number is 1.
  StringPiece rest = *text;
  if (!TakeWord(&rest, "e")) return 0;
  const bool negative = TakeSign(&rest);
  const StringPiece digits = TakeWhile(&rest, base::IsAsciiDigit);
  if (digits.empty()) return 0;
  *text = rest;
  int exponent = 0;
  for (const char c : digits) exponent = std::min(exponent * 10 + (c - '0'), kMaxExponent);
  return negative ? -exponent : exponent;
}

// Tells overflow from underflow, which `from_chars` reports alike.
bool IsAtLeastOne(StringPiece whole, StringPiece fraction, int exponent) {
  whole = base::TrimString(whole, "0", base::kTrimLeading);
  // The place of the first nonzero digit: "123" gives 3 and ".005" gives -2. With exponent 400 the
  // latter makes 398, an overflow; "123" with -400 makes -397, an underflow.
  const int64_t point =
      whole.empty() ? -static_cast<int64_t>(fraction.find_first_not_of('0')) : std::ssize(whole);
  return point + exponent > 0;
}

std::optional<double> TakeDecimal(StringPiece* text) {
  StringPiece rest = *text;
  const StringPiece whole = TakeWhile(&rest, base::IsAsciiDigit);
  const StringPiece fraction = TakeWord(&rest, ".") ? TakeWhile(&rest, base::IsAsciiDigit) : "";
  // "5." and ".5" are numbers, but a lone "." is not, and `text` is still untouched here.
  if (whole.empty() && fraction.empty()) return std::nullopt;
  const StringPiece mantissa(text->data(), text->size() - rest.size());
  const int exponent = TakeExponent(&rest);
  StringPiece number(text->data(), text->size() - rest.size());
  *text = rest;

  // Declared outside the block because `number` goes on viewing it.
  std::string with_capped_exponent;
  if (std::abs(exponent) == kMaxExponent) {
    // Replaces the written exponent by the capped one: "1e99999" is converted as "1e19999".
    number = with_capped_exponent = mantissa.as_string() + 'e' + std::to_string(exponent);
  }
  double value = 0;
  if (std::from_chars(number.begin(), number.end(), value).ec == std::errc::result_out_of_range) {
    errno = ERANGE;
    return IsAtLeastOne(whole, fraction, exponent) ? kInfinity : 0;
  }
  // errno is set on range errors but not cleared on success, so a caller who tests it must clear
  // it first.
  if (std::fpclassify(value) == FP_SUBNORMAL) errno = ERANGE;
  return value;
}

uint64_t TakeNanPayload(StringPiece* text) {
  constexpr uint64_t kFractionMask = (uint64_t{1} << 52) - 1;
  StringPiece rest = *text;
  if (!TakeWord(&rest, "(")) return 0;
  TakeWord(&rest, "0x");
  const StringPiece digits = TakeWhile(&rest, base::IsHexDigit);
  // Without the closing parenthesis the payload is not taken, and reading ends right after "nan".
  if (!TakeWord(&rest, ")")) return 0;
  *text = rest;
  uint64_t payload = 0;
  for (const char c : digits)
    payload = payload << 4 | static_cast<uint64_t>(base::HexDigitToInt(c));
  // Only the 52 fraction bits are kept, so a long payload cannot reach the sign or exponent of the
  // NaN it is combined with.
  return payload & kFractionMask;
}

std::optional<double> TakeMagnitude(StringPiece* text) {
  constexpr auto kQuietNan = std::bit_cast<uint64_t>(std::numeric_limits<double>::quiet_NaN());
  // The longer word goes first; otherwise "infinity" would be read as "inf" with "inity" left
  // over.
  if (TakeWord(text, "infinity") || TakeWord(text, "inf")) return kInfinity;
  if (TakeWord(text, "nan")) return std::bit_cast<double>(kQuietNan | TakeNanPayload(text));
  return TakeDecimal(text);
}

}  // namespace

double strtod(const char* s, char** se) {
  StringPiece text = base::TrimWhitespaceASCII(s, base::kTrimLeading);
  const bool negative = TakeSign(&text);
  const std::optional<double> magnitude = TakeMagnitude(&text);
  // Without a number the end is `s` itself, even if whitespace or a sign was passed over.
  if (se) *se = const_cast<char*>(magnitude ? text.data() : s);
  if (!magnitude) return 0;
  // Negating the finished value also gives "-0" its negative zero.
  return negative ? -*magnitude : *magnitude;
}

}  // namespace decimal_fp
