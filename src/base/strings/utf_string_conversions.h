#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/strings/string16.h"
#include "base/strings/stringpiece.h"

// Conversions between UTF-8, UTF-16 and wide (UTF-32) text. A character that cannot be read becomes
// U+FFFD, and the forms with an output return false.

namespace base {

bool WideToUTF8(const wchar_t* src, size_t src_len, std::string* output);
std::string WideToUTF8(std::wstring_view wide);
bool UTF8ToWide(const char* src, size_t src_len, std::wstring* output);
std::wstring UTF8ToWide(StringPiece utf8);

bool UTF16ToUTF8(const char16* src, size_t src_len, std::string* output);
std::string UTF16ToUTF8(StringPiece16 utf16);
bool UTF8ToUTF16(const char* src, size_t src_len, string16* output);
string16 UTF8ToUTF16(StringPiece utf8);

bool WideToUTF16(const wchar_t* src, size_t src_len, string16* output);
string16 WideToUTF16(std::wstring_view wide);
bool UTF16ToWide(const char16* src, size_t src_len, std::wstring* output);
std::wstring UTF16ToWide(StringPiece16 utf16);

// Unit by unit, unchecked: the input must be ASCII.
string16 ASCIIToUTF16(StringPiece ascii);
std::string UTF16ToASCII(StringPiece16 utf16);

}  // namespace base
