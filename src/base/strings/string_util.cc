/*
 * Helpers for 8-bit and 16-bit text: ASCII case mapping and comparison, trimming, collapsing of
 * white space, encoding checks, bounded copies and some formatting. Many public functions are thin
 * overloads over one template in the unnamed namespace, which keeps both widths in step. Functions
 * that return a piece give a view into their input, so that input must outlive the result; those
 * that return or fill a string make a copy.
 */
#include "base/strings/string_util.h"

#include <algorithm>
#include <array>
#include <compare>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <type_traits>

#include "base/strings/utf_string_conversion_utils.h"
#include "base/strings/utf_string_conversions.h"

namespace base {
namespace {

constexpr int kCaseDistance = 'a' - 'A';
constexpr std::array kByteStringsUnlocalized = {" B", " kB", " MB", " GB", " TB", " PB"};

// Changes only 'A' to 'Z', whatever the locale, so the bytes of a multi-byte UTF-8 character pass
// through untouched. The cast is there because the sum is an int, which would otherwise become the
// return type.
constexpr auto LowerUnit = []<typename Char>(Char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<Char>(c + kCaseDistance) : c;
};
constexpr auto UpperUnit = []<typename Char>(Char c) {
  return c >= 'a' && c <= 'z' ? static_cast<Char>(c - kCaseDistance) : c;
};

// A byte above 0x7F is negative, so it equals no 16-bit unit.
constexpr auto SameValue = [](int a, int b) { return a == b; };

template <typename STR>
STR MapUnits(BasicStringPiece<STR> text, auto map) {
  STR result = text.as_string();
  std::ranges::transform(result, result.begin(), map);
  return result;
}

template <typename STR>
int CompareLowered(BasicStringPiece<STR> a, BasicStringPiece<STR> b) {
  // Lowering rather than raising case affects the order of the characters between 'Z' and 'a': '_'
  // (0x5F) sorts before "A", which is compared as 'a' (0x61).
  const auto order = std::lexicographical_compare_three_way(
      a.begin(), a.end(), b.begin(), b.end(),
      [](auto x, auto y) { return LowerUnit(x) <=> LowerUnit(y); });
  if (std::is_eq(order)) return 0;
  return std::is_lt(order) ? -1 : 1;
}

template <typename STR>
bool Equals(BasicStringPiece<STR> a, BasicStringPiece<STR> b, CompareCase mode) {
  if (mode == kCaseSensitive) return a == b;
  // A mode that is neither of the two known values compares as unequal.
  return mode == kCaseInsensitiveASCII && EqualsCaseInsensitiveASCII(a, b);
}

template <typename STR>
BasicStringPiece<STR> Trimmed(BasicStringPiece<STR> text, BasicStringPiece<STR> trim_chars,
                              TrimPositions positions) {
  // When every character is to be trimmed the start is npos, so this relies on the piece's substr
  // accepting a start past the end and giving an empty piece.
  if (positions & kTrimLeading) text = text.substr(text.find_first_not_of(trim_chars));
  // With nothing left to keep, npos + 1 wraps to a length of 0.
  if (positions & kTrimTrailing) text = text.substr(0, text.find_last_not_of(trim_chars) + 1);
  return text;
}

template <typename STR>
TrimPositions TrimInto(BasicStringPiece<STR> input, BasicStringPiece<STR> trim_chars,
                       TrimPositions positions, STR* output) {
  const BasicStringPiece<STR> kept = Trimmed(input, trim_chars, positions);
  int trimmed_ends = kTrimNone;
  // The ends are compared before the copy, because writing to `output` may invalidate `input` if
  // it views the same string.
  if (kept.begin() != input.begin()) trimmed_ends |= kTrimLeading;
  if (kept.end() != input.end()) trimmed_ends |= kTrimTrailing;
  // When nothing is kept, the pointers do not tell which end the text was trimmed from, so all the
  // requested positions are reported. Empty input had nothing to trim and stays kTrimNone.
  if (kept.empty() && !input.empty()) trimmed_ends = positions;
  kept.CopyToString(output);
  return static_cast<TrimPositions>(trimmed_ends);
}

template <typename STR>
STR Collapse(BasicStringPiece<STR> text, BasicStringPiece<STR> whitespace, bool drop_line_breaks) {
  const auto is_line_break = [](auto c) { return c == '\n' || c == '\r'; };
  STR result;
  result.reserve(text.size());
  // Trimming first means that a word follows every gap, so the loop ends on a word and adds no
  // space at either end.
  text = Trimmed(text, whitespace, kTrimBoth);
  while (true) {
    const BasicStringPiece<STR> word = text.substr(0, text.find_first_of(whitespace));
    word.AppendToString(&result);
    text.remove_prefix(word.size());
    if (text.empty()) return result;

    const BasicStringPiece<STR> gap = text.substr(0, text.find_first_not_of(whitespace));
    // " a \n b " is trimmed to "a \n b", whose gap holds a line break. The result is "a b", or
    // "ab" when drop_line_breaks is set.
    if (!drop_line_breaks || std::ranges::none_of(gap, is_line_break)) result.push_back(' ');
    text.remove_prefix(gap.size());
  }
}

// ORs the text together a word at a time, and looks at the high bits only once.
template <typename Char>
bool AllASCII(std::basic_string_view<Char> text) {
  using Unit = std::make_unsigned_t<Char>;
  // For 8-bit units, all ones divided by 0xFF is 0x0101010101010101; times 0x7F and inverted, that
  // leaves 0x80 in each byte. For 16-bit units the same steps give 0xFF80 in each unit, so any
  // value above 0x7F hits the mask.
  constexpr size_t kUnitsPerWord = sizeof(uint64_t) / sizeof(Unit);
  constexpr uint64_t kOneInEachUnit = ~uint64_t{0} / std::numeric_limits<Unit>::max();
  constexpr uint64_t kNonASCIIBits = ~(kOneInEachUnit * 0x7F);

  uint64_t seen = 0;
  for (; text.size() >= kUnitsPerWord; text.remove_prefix(kUnitsPerWord)) {
    uint64_t word;
    // Copied with memcpy because the text need not be aligned for a uint64_t.
    std::memcpy(&word, text.data(), sizeof(word));
    seen |= word;
  }
  // The units that do not fill a word land in the lowest unit of `seen`, which the mask covers as
  // well.
  for (const Char unit : text) seen |= static_cast<Unit>(unit);
  return (seen & kNonASCIIBits) == 0;
}

// Removes the first character of non-empty `text`.
bool TakeValidCharacter(std::string_view* text) {
  const std::optional<uint32_t> code_point = TakeUnicodeCharacter(text);
  return code_point && IsValidCharacter(*code_point);
}

// The length counts the terminator, so it must be at least 1: for 0 the subtraction wraps to a
// huge size. A length of 6 gives a string of 5 characters, whose own terminator takes the sixth
// place.
template <typename STR>
typename STR::value_type* SizeForWriting(STR* text, size_t length_with_null) {
  text->reserve(length_with_null);
  text->resize(length_with_null - 1);
  return text->data();
}

// Returns the full source length, so a result of dst_size or more means the text was cut. "hello"
// into 4 units stores "hel" and a null, and returns 5. With a dst_size of 0 nothing is written.
template <typename Char>
size_t CopyTerminated(Char* dst, std::basic_string_view<Char> src, size_t dst_size) {
  if (dst_size > 0) dst[src.copy(dst, dst_size - 1)] = 0;
  return src.size();
}

}  // namespace

std::string ToLowerASCII(StringPiece text) { return MapUnits(text, LowerUnit); }
string16 ToLowerASCII(StringPiece16 text) { return MapUnits(text, LowerUnit); }
std::string ToUpperASCII(StringPiece text) { return MapUnits(text, UpperUnit); }
string16 ToUpperASCII(StringPiece16 text) { return MapUnits(text, UpperUnit); }

int CompareCaseInsensitiveASCII(StringPiece a, StringPiece b) { return CompareLowered(a, b); }
int CompareCaseInsensitiveASCII(StringPiece16 a, StringPiece16 b) { return CompareLowered(a, b); }

bool EqualsCaseInsensitiveASCII(StringPiece a, StringPiece b) {
  return std::ranges::equal(a, b, SameValue, LowerUnit, LowerUnit);
}
bool EqualsCaseInsensitiveASCII(StringPiece16 a, StringPiece16 b) {
  return std::ranges::equal(a, b, SameValue, LowerUnit, LowerUnit);
}

bool LowerCaseEqualsASCII(StringPiece text, StringPiece lowercase_ascii) {
  // Only `text` is lowered. An upper-case letter in `lowercase_ascii` can therefore never match.
  return std::ranges::equal(text, lowercase_ascii, SameValue, LowerUnit);
}
bool LowerCaseEqualsASCII(StringPiece16 text, StringPiece lowercase_ascii) {
  return std::ranges::equal(text, lowercase_ascii, SameValue, LowerUnit);
}

bool EqualsASCII(StringPiece16 text, StringPiece ascii) {
  return std::ranges::equal(text, ascii, SameValue);
}

bool StartsWith(StringPiece text, StringPiece search, CompareCase mode) {
  // For text shorter than `search`, substr gives the whole text, and the lengths then differ.
  return Equals(text.substr(0, search.size()), search, mode);
}
bool StartsWith(StringPiece16 text, StringPiece16 search, CompareCase mode) {
  return Equals(text.substr(0, search.size()), search, mode);
}

bool EndsWith(StringPiece text, StringPiece search, CompareCase mode) {
  // The size check must come first, or the subtraction would wrap around.
  return search.size() <= text.size() &&
         Equals(text.substr(text.size() - search.size()), search, mode);
}
bool EndsWith(StringPiece16 text, StringPiece16 search, CompareCase mode) {
  return search.size() <= text.size() &&
         Equals(text.substr(text.size() - search.size()), search, mode);
}

bool TrimString(StringPiece input, StringPiece trim_chars, std::string* output) {
  // True means that something was removed, not that anything is left.
  return TrimInto(input, trim_chars, kTrimBoth, output) != kTrimNone;
}
bool TrimString(StringPiece16 input, StringPiece16 trim_chars, string16* output) {
  return TrimInto(input, trim_chars, kTrimBoth, output) != kTrimNone;
}

StringPiece TrimString(StringPiece input, StringPiece trim_chars, TrimPositions positions) {
  return Trimmed(input, trim_chars, positions);
}
StringPiece16 TrimString(StringPiece16 input, StringPiece16 trim_chars, TrimPositions positions) {
  return Trimmed(input, trim_chars, positions);
}

StringPiece TrimWhitespaceASCII(StringPiece input, TrimPositions positions) {
  return TrimString(input, kWhitespaceASCII, positions);
}
StringPiece16 TrimWhitespace(StringPiece16 input, TrimPositions positions) {
  return TrimString(input, kWhitespaceUTF16, positions);
}

TrimPositions TrimWhitespace(StringPiece input, TrimPositions positions, std::string* output) {
  // The 8-bit overload trims just the characters of kWhitespaceASCII, while the 16-bit one uses
  // the set kWhitespaceUTF16.
  return TrimWhitespaceASCII(input, positions, output);
}
TrimPositions TrimWhitespaceASCII(StringPiece input, TrimPositions positions, std::string* output) {
  return TrimInto(input, StringPiece(kWhitespaceASCII), positions, output);
}
TrimPositions TrimWhitespace(StringPiece16 input, TrimPositions positions, string16* output) {
  return TrimInto(input, StringPiece16(kWhitespaceUTF16), positions, output);
}

string16 CollapseWhitespace(StringPiece16 text, bool trim_sequences_with_line_breaks) {
  return Collapse(text, StringPiece16(kWhitespaceUTF16), trim_sequences_with_line_breaks);
}
std::string CollapseWhitespaceASCII(StringPiece text, bool trim_sequences_with_line_breaks) {
  return Collapse(text, StringPiece(kWhitespaceASCII), trim_sequences_with_line_breaks);
}

bool ContainsOnlyChars(StringPiece input, StringPiece characters) {
  // Empty input has no character outside the set, so the result is true.
  return input.find_first_not_of(characters) == StringPiece::npos;
}
bool ContainsOnlyChars(StringPiece16 input, StringPiece16 characters) {
  return input.find_first_not_of(characters) == StringPiece16::npos;
}

bool IsStringASCII(StringPiece text) { return AllASCII(text); }
bool IsStringASCII(StringPiece16 text) { return AllASCII(text); }
bool IsStringASCII(std::wstring_view text) { return AllASCII(text); }

bool IsStringUTF8(StringPiece text) {
  while (!text.empty()) {
    // The loop ends because each call takes at least one byte off `text`.
    if (!TakeValidCharacter(&text)) return false;
  }
  return true;
}

void TruncateUTF8ToByteSize(StringPiece input, size_t byte_size, std::string* output) {
  if (byte_size > input.size()) return input.CopyToString(output);
  // Steps back from the cut until a valid character starts there, then cuts where that character
  // ends. For "aé" (61 C3 A9) and a size of 2, C3 alone is ill-formed, then 'a' is valid with 1
  // byte left over, so 2 - 1 = 1 byte is kept. Bytes before that character are not checked. The
  // test runs before the decrement, so the unsigned index stops at 0.
  for (size_t start = byte_size; start-- > 0;) {
    StringPiece rest = input.substr(start, byte_size - start);
    if (TakeValidCharacter(&rest)) {
      return input.substr(0, byte_size - rest.size()).CopyToString(output);
    }
  }
  // Reached when byte_size is 0 or no valid character starts before the cut.
  output->clear();
}

int HexDigitToInt(wchar_t c) {
  // wchar_t may be signed; as char32_t a negative value becomes a large one and is no digit.
  const auto unit = static_cast<char32_t>(c);
  if (!IsHexDigit(unit)) return 0;
  // 'F' is lowered to 'f', and 'f' - 'a' + 10 is 15.
  return IsAsciiDigit(unit) ? c - '0' : LowerUnit(c) - 'a' + 10;
}

string16 FormatBytesUnlocalized(int64_t bytes) {
  constexpr double kStep = 1024;
  auto amount = static_cast<double>(bytes);
  size_t unit = 0;
  // Stops at the last unit, so larger amounts stay in PB. A negative count never reaches kStep and
  // is shown in bytes.
  for (; amount >= kStep && unit + 1 < kByteStringsUnlocalized.size(); ++unit) amount /= kStep;

  // 1536 becomes 1.5 after one step and prints as "1.5 kB"; 204800 becomes 200 and prints as "200
  // kB". Plain bytes get no decimals.
  const int decimals = unit > 0 && amount < 100 ? 1 : 0;
  char text[64];
  base::snprintf(text, sizeof(text), "%.*f%s", decimals, amount, kByteStringsUnlocalized[unit]);
  return ASCIIToUTF16(text);
}

// An empty string owns no memory, so these stay usable while the process exits.
const std::string& EmptyString() {
  static const std::string empty;
  return empty;
}
const string16& EmptyString16() {
  static const string16 empty;
  return empty;
}

char* WriteInto(std::string* text, size_t length_with_null) {
  // The pointer holds only until the string is next changed. A caller that writes fewer characters
  // has to shorten the string itself.
  return SizeForWriting(text, length_with_null);
}
char16* WriteInto(string16* text, size_t length_with_null) {
  return SizeForWriting(text, length_with_null);
}

size_t strlcpy(char* dst, const char* src, size_t dst_size) {
  // The view measures `src` up to its terminator even when `dst` is small, so `src` must be
  // null-terminated.
  return CopyTerminated<char>(dst, src, dst_size);
}
size_t wcslcpy(wchar_t* dst, const wchar_t* src, size_t dst_size) {
  return CopyTerminated<wchar_t>(dst, src, dst_size);
}

int snprintf(char* buffer, size_t size, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  // As with std::vsnprintf, the result is the length the full text needs, which can be `size` or
  // more when it was cut, or negative on an error.
  const int length = std::vsnprintf(buffer, size, format, ap);
  va_end(ap);
  return length;
}

bool IsWprintfFormatPortable(const wchar_t* format) {
  constexpr std::wstring_view kUnportable = L"SCFDOU";
  constexpr std::wstring_view kConversions = L"diouxXeEfgGaAcspn%";
  bool in_specification = false;
  bool wide = false;
  for (const wchar_t c : std::wstring_view(format)) {
    if (!in_specification) {
      in_specification = c == '%';
      // Runs for each character outside a specification, so an 'l' in one does not carry over to
      // the next.
      wide = false;
    } else if (c == 'l') {
      wide = true;
    } else if (((c == 's' || c == 'c') && !wide) || kUnportable.find(c) != kUnportable.npos) {
      return false;
    } else {
      // Flags, width and precision are no conversions and keep the specification open: in "%-5ls"
      // it closes at 's'. In "%%" the second '%' closes it.
      in_specification = kConversions.find(c) == kConversions.npos;
    }
  }
  return true;
}

}  // namespace base
