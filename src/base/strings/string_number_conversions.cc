/*
 * Converts numbers to text and back, in decimal and in hexadecimal. The integer parsers just fix
 * the base and the target type: ParseInteger handles white space and the sign, ParseDigits then
 * accumulates the value, and DigitValue decides what counts as a digit. The UTF-16 formatters
 * widen the output of the 8-bit ones. Doubles are left to decimal_fp, with extra checks around it
 * that make the parse strict.
 */
#include "base/strings/string_number_conversions.h"

#include <cctype>
#include <cerrno>
#include <cwctype>
#include <limits>
#include <optional>
#include <type_traits>

#include "base/scoped_clear_errno.h"
#include "base/strings/decimal_fp.h"
#include "base/strings/string_util.h"
#include "base/strings/utf_string_conversions.h"

namespace base {
namespace {

constexpr int kDecimal = 10;
constexpr int kHexadecimal = 16;

// std::isspace takes only EOF and values that fit an unsigned char, so a negative char must be
// converted first.
bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool IsSpace(char16 c) { return std::iswspace(c) != 0; }

template <int kBase>
std::optional<int> DigitValue(char32_t c) {
  // The check has to come first, because HexDigitToInt gives 0 for a character that is no digit,
  // which looks the same as '0'.
  if (!(kBase == kHexadecimal ? IsHexDigit(c) : IsAsciiDigit(c))) return std::nullopt;
  return HexDigitToInt(static_cast<wchar_t>(c));
}

// Digits are subtracted for a negative number, so that the most negative one is in range.
template <int kBase, typename Number, typename Piece>
bool ParseDigits(Piece digits, bool negative, Number* output) {
  *output = 0;
  // The prefix goes only when something follows it. A bare "0x" is read as the digit 0 and then
  // fails at 'x'.
  if (kBase == kHexadecimal && digits.size() > 2 && digits[0] == '0' &&
      (digits[1] == 'x' || digits[1] == 'X')) {
    digits.remove_prefix(2);
  }
  for (const auto c : digits) {
    const std::optional<int> digit = DigitValue<kBase>(static_cast<char32_t>(c));
    if (!digit) return false;
    // For an int, "2147483648" gets to 2147483640 and overflows on adding 8, so the maximum is
    // stored over the wrapped result. With a '-' the same digits end at exactly -2147483648, which
    // fits.
    if (__builtin_mul_overflow(*output, kBase, output) ||
        __builtin_add_overflow(*output, negative ? -*digit : *digit, output)) {
      *output = negative ? std::numeric_limits<Number>::min() : std::numeric_limits<Number>::max();
      return false;
    }
  }
  // Input with no digits, such as "" or "+", fails here with 0 stored.
  return !digits.empty();
}

template <int kBase, typename Number, typename Piece>
bool ParseInteger(Piece input, Number* output) {
  // Leading space is remembered and not rejected at once, so that " 42" still stores 42 before the
  // parse reports failure.
  const bool leading_space = !input.empty() && IsSpace(input.front());
  while (!input.empty() && IsSpace(input.front())) input.remove_prefix(1);

  const bool negative = input.starts_with('-');
  // Comes before any write to the output. Even "-0" is refused for an unsigned type.
  if (negative && std::is_unsigned_v<Number>) return false;
  if (negative || input.starts_with('+')) input.remove_prefix(1);
  return ParseDigits<kBase>(input, negative, output) && !leading_space;
}

}  // namespace

std::string IntToString(int value) { return std::to_string(value); }
std::string UintToString(unsigned value) { return std::to_string(value); }
std::string Int64ToString(int64_t value) { return std::to_string(value); }
std::string Uint64ToString(uint64_t value) { return std::to_string(value); }
std::string SizeTToString(size_t value) { return std::to_string(value); }
// Digits and '-' are all ASCII, which is what ASCIIToUTF16 needs.
string16 IntToString16(int value) { return ASCIIToUTF16(IntToString(value)); }
string16 UintToString16(unsigned value) { return ASCIIToUTF16(UintToString(value)); }
string16 Int64ToString16(int64_t value) { return ASCIIToUTF16(Int64ToString(value)); }
string16 Uint64ToString16(uint64_t value) { return ASCIIToUTF16(Uint64ToString(value)); }
string16 SizeTToString16(size_t value) { return ASCIIToUTF16(SizeTToString(value)); }

std::string DoubleToString(double value) {
  char buffer[decimal_fp::kFormatBufferSize];
  return decimal_fp::g_fmt(buffer, value);
}

bool StringToInt(StringPiece input, int* output) { return ParseInteger<kDecimal>(input, output); }
bool StringToInt(StringPiece16 input, int* output) { return ParseInteger<kDecimal>(input, output); }
bool StringToUint(StringPiece input, unsigned* output) {
  return ParseInteger<kDecimal>(input, output);
}
bool StringToUint(StringPiece16 input, unsigned* output) {
  return ParseInteger<kDecimal>(input, output);
}
bool StringToInt64(StringPiece input, int64_t* output) {
  return ParseInteger<kDecimal>(input, output);
}
bool StringToInt64(StringPiece16 input, int64_t* output) {
  return ParseInteger<kDecimal>(input, output);
}
bool StringToUint64(StringPiece input, uint64_t* output) {
  return ParseInteger<kDecimal>(input, output);
}
bool StringToUint64(StringPiece16 input, uint64_t* output) {
  return ParseInteger<kDecimal>(input, output);
}
bool StringToSizeT(StringPiece input, size_t* output) {
  return ParseInteger<kDecimal>(input, output);
}
bool StringToSizeT(StringPiece16 input, size_t* output) {
  return ParseInteger<kDecimal>(input, output);
}

// The range is that of a signed int: "80000000" overflows and stores 0x7FFFFFFF, while "-80000000"
// fits.
bool HexStringToInt(StringPiece input, int* output) {
  return ParseInteger<kHexadecimal>(input, output);
}
bool HexStringToUInt(StringPiece input, uint32_t* output) {
  return ParseInteger<kHexadecimal>(input, output);
}
bool HexStringToInt64(StringPiece input, int64_t* output) {
  return ParseInteger<kHexadecimal>(input, output);
}
bool HexStringToUInt64(StringPiece input, uint64_t* output) {
  return ParseInteger<kHexadecimal>(input, output);
}

bool StringToDouble(const std::string& input, double* output) {
  // strtod sets errno on a range error but does not zero it on success, so an older value would
  // make the test below fail.
  const ScopedClearErrno clear_errno;
  char* end = nullptr;
  *output = decimal_fp::strtod(input.c_str(), &end);
  // Comparing `end` with the full size also rejects text after an embedded null. Empty input would
  // pass that comparison, and strtod skips leading space by itself, so both need a test of their
  // own.
  return errno == 0 && !input.empty() && end == input.c_str() + input.size() &&
         !IsSpace(input.front());
}

std::string HexEncode(const void* bytes, size_t size) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(2 * size);
  for (const char c : StringPiece(static_cast<const char*>(bytes), size)) {
    // Without the cast a negative char would give a negative index. The byte 0xAB is 171: 171 / 16
    // is 10, giving 'A', and 171 % 16 is 11, giving 'B'.
    const auto byte = static_cast<uint8_t>(c);
    text.push_back(kDigits[byte / kHexadecimal]);
    text.push_back(kDigits[byte % kHexadecimal]);
  }
  return text;
}

bool HexStringToBytes(StringPiece input, std::vector<uint8_t>* output) {
  // An odd length is refused before anything is appended.
  if (input.empty() || input.size() % 2 != 0) return false;
  for (; !input.empty(); input.remove_prefix(2)) {
    const std::optional<int> high = DigitValue<kHexadecimal>(static_cast<char32_t>(input[0]));
    const std::optional<int> low = DigitValue<kHexadecimal>(static_cast<char32_t>(input[1]));
    if (!high || !low) return false;
    // "1F" gives 1 * 16 + 15 = 31.
    output->push_back(static_cast<uint8_t>(*high * kHexadecimal + *low));
  }
  return true;
}

}  // namespace base
