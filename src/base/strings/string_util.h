#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings/string16.h"
#include "base/strings/string_util_constants.h"
#include "base/strings/stringpiece.h"

// Nothing here depends on the locale. Wherever a function takes an input and an output, they may be
// the same string.

namespace base {

// Case and comparison.

enum class CompareCase : int32_t { kCaseSensitive = 0, kCaseInsensitiveASCII = 1 };
using enum CompareCase;

std::string ToLowerASCII(StringPiece text);
string16 ToLowerASCII(StringPiece16 text);
std::string ToUpperASCII(StringPiece text);
string16 ToUpperASCII(StringPiece16 text);

// Gives -1, 0 or 1. Bytes compare as signed values, 16-bit units as unsigned ones.
int CompareCaseInsensitiveASCII(StringPiece a, StringPiece b);
int CompareCaseInsensitiveASCII(StringPiece16 a, StringPiece16 b);
bool EqualsCaseInsensitiveASCII(StringPiece a, StringPiece b);
bool EqualsCaseInsensitiveASCII(StringPiece16 a, StringPiece16 b);

// Only `text` is lower-cased.
bool LowerCaseEqualsASCII(StringPiece text, StringPiece lowercase_ascii);
bool LowerCaseEqualsASCII(StringPiece16 text, StringPiece lowercase_ascii);
bool EqualsASCII(StringPiece16 text, StringPiece ascii);

bool StartsWith(StringPiece text, StringPiece search, CompareCase mode);
bool StartsWith(StringPiece16 text, StringPiece16 search, CompareCase mode);
bool EndsWith(StringPiece text, StringPiece search, CompareCase mode);
bool EndsWith(StringPiece16 text, StringPiece16 search, CompareCase mode);

// Trimming.

enum TrimPositions : int32_t {
  kTrimNone = 0,
  kTrimLeading = 1,
  kTrimTrailing = 2,
  kTrimBoth = kTrimLeading | kTrimTrailing,
};

// Trims both ends; true when anything was removed.
bool TrimString(StringPiece input, StringPiece trim_chars, std::string* output);
bool TrimString(StringPiece16 input, StringPiece16 trim_chars, string16* output);

// These return a view into `input`.
StringPiece TrimString(StringPiece input, StringPiece trim_chars, TrimPositions positions);
StringPiece16 TrimString(StringPiece16 input, StringPiece16 trim_chars, TrimPositions positions);
StringPiece TrimWhitespaceASCII(StringPiece input, TrimPositions positions);
StringPiece16 TrimWhitespace(StringPiece16 input, TrimPositions positions);

// These return the ends that lost characters. The 8-bit forms trim ASCII whitespace only.
TrimPositions TrimWhitespace(StringPiece input, TrimPositions positions, std::string* output);
TrimPositions TrimWhitespaceASCII(StringPiece input, TrimPositions positions, std::string* output);
TrimPositions TrimWhitespace(StringPiece16 input, TrimPositions positions, string16* output);

// Trims both ends and turns each inner run of whitespace into one space, or into nothing when it
// holds a line break and `trim_sequences_with_line_breaks` is set.
string16 CollapseWhitespace(StringPiece16 text, bool trim_sequences_with_line_breaks);
std::string CollapseWhitespaceASCII(StringPiece text, bool trim_sequences_with_line_breaks);

// Character classes.

bool ContainsOnlyChars(StringPiece input, StringPiece characters);
bool ContainsOnlyChars(StringPiece16 input, StringPiece16 characters);

bool IsStringASCII(StringPiece text);
bool IsStringASCII(StringPiece16 text);
bool IsStringASCII(std::wstring_view text);

// Well-formed and free of noncharacters.
bool IsStringUTF8(StringPiece text);

// Cuts `input` after the last valid character that fits into `byte_size` bytes.
void TruncateUTF8ToByteSize(StringPiece input, size_t byte_size, std::string* output);

constexpr bool IsAsciiDigit(char32_t c) { return c >= '0' && c <= '9'; }
constexpr bool IsHexDigit(char32_t c) {
  return IsAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Gives 0 for anything but a hexadecimal digit.
int HexDigitToInt(wchar_t c);

// Editing.

// True when any character of the set was found.
bool ReplaceChars(StringPiece input, StringPiece replace_chars, StringPiece replace_with,
                  std::string* output);
bool ReplaceChars(StringPiece16 input, StringPiece16 replace_chars, StringPiece16 replace_with,
                  string16* output);
bool RemoveChars(StringPiece input, StringPiece remove_chars, std::string* output);
bool RemoveChars(StringPiece16 input, StringPiece16 remove_chars, string16* output);

void ReplaceFirstSubstringAfterOffset(std::string* text, size_t start_offset, StringPiece find_this,
                                      StringPiece replace_with);
void ReplaceFirstSubstringAfterOffset(string16* text, size_t start_offset, StringPiece16 find_this,
                                      StringPiece16 replace_with);

// Inserted text is not searched again. An empty `find_this` changes nothing.
void ReplaceSubstringsAfterOffset(std::string* text, size_t start_offset, StringPiece find_this,
                                  StringPiece replace_with);
void ReplaceSubstringsAfterOffset(string16* text, size_t start_offset, StringPiece16 find_this,
                                  StringPiece16 replace_with);

std::string JoinString(const std::vector<std::string>& parts, StringPiece separator);
string16 JoinString(const std::vector<string16>& parts, StringPiece16 separator);

// Expands "$1", "$2", ... and turns "$$" into "$". `offsets`, when not null, is extended by the
// place of each placeholder in the result, ordered by placeholder number.
std::string ReplaceStringPlaceholders(StringPiece format, const std::vector<std::string>& subst,
                                      std::vector<size_t>* offsets);
string16 ReplaceStringPlaceholders(StringPiece16 format, const std::vector<string16>& subst,
                                   std::vector<size_t>* offsets);
string16 ReplaceStringPlaceholders(StringPiece16 format, const string16& a, size_t* offset);

// Odds and ends.

// "1023 B", "1.5 kB", "100 MB": units of 1024.
string16 FormatBytesUnlocalized(int64_t bytes);

// For functions that return a reference and have nothing to return. Valid until the process ends.
const std::string& EmptyString();
const string16& EmptyString16();

// Sizes `text` for a C function that writes `length_with_null` units, its terminator included.
char* WriteInto(std::string* text, size_t length_with_null);
char16* WriteInto(string16* text, size_t length_with_null);

// Always terminate `dst` unless `dst_size` is 0. They return the length of `src`.
size_t strlcpy(char* dst, const char* src, size_t dst_size);
size_t wcslcpy(wchar_t* dst, const wchar_t* src, size_t dst_size);

[[gnu::format(printf, 3, 4)]] int snprintf(char* buffer, size_t size, const char* format, ...);

// False when the format uses a conversion that C libraries read differently, such as a bare "%s".
bool IsWprintfFormatPortable(const wchar_t* format);

}  // namespace base
