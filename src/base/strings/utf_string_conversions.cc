#include "base/strings/utf_string_conversions.h"

#include <type_traits>

#include "base/strings/string_util.h"
#include "base/strings/utf_string_conversion_utils.h"

namespace base {
namespace {

template <typename Char, typename String>
void PrepareOutput(std::basic_string_view<Char> source, String* output) {
  if constexpr (std::is_same_v<String, std::string>) {
    PrepareForUTF8Output(source.data(), source.size(), output);
  } else if constexpr (std::is_same_v<Char, char>) {
    PrepareForUTF16Or32Output(source.data(), source.size(), output);
  } else {
    output->clear();
    output->reserve(source.size());
  }
}

template <typename Char, typename String>
bool Convert(std::basic_string_view<Char> source, String* output) {
  if (IsStringASCII(source)) {
    output->assign(source.begin(), source.end());
    return true;
  }
  PrepareOutput(source, output);
  bool all_valid = true;
  while (!source.empty()) {
    const std::optional<uint32_t> code_point = TakeUnicodeCharacter(&source);
    WriteUnicodeCharacter(code_point.value_or(kUnicodeReplacementCharacter), output);
    all_valid &= code_point.has_value();
  }
  return all_valid;
}

template <typename String, typename Char>
String Converted(std::basic_string_view<Char> source) {
  String output;
  Convert(source, &output);
  return output;
}

}  // namespace

bool WideToUTF8(const wchar_t* src, size_t src_len, std::string* output) {
  return Convert(std::wstring_view(src, src_len), output);
}
std::string WideToUTF8(std::wstring_view wide) { return Converted<std::string>(wide); }

bool UTF8ToWide(const char* src, size_t src_len, std::wstring* output) {
  return Convert(std::string_view(src, src_len), output);
}
std::wstring UTF8ToWide(StringPiece utf8) { return Converted<std::wstring>(utf8); }

bool UTF16ToUTF8(const char16* src, size_t src_len, std::string* output) {
  return Convert(std::u16string_view(src, src_len), output);
}
std::string UTF16ToUTF8(StringPiece16 utf16) { return Converted<std::string>(utf16); }

bool UTF8ToUTF16(const char* src, size_t src_len, string16* output) {
  return Convert(std::string_view(src, src_len), output);
}
string16 UTF8ToUTF16(StringPiece utf8) { return Converted<string16>(utf8); }

bool WideToUTF16(const wchar_t* src, size_t src_len, string16* output) {
  return Convert(std::wstring_view(src, src_len), output);
}
string16 WideToUTF16(std::wstring_view wide) { return Converted<string16>(wide); }

bool UTF16ToWide(const char16* src, size_t src_len, std::wstring* output) {
  return Convert(std::u16string_view(src, src_len), output);
}
std::wstring UTF16ToWide(StringPiece16 utf16) { return Converted<std::wstring>(utf16); }

string16 ASCIIToUTF16(StringPiece ascii) { return string16(ascii.begin(), ascii.end()); }
std::string UTF16ToASCII(StringPiece16 utf16) { return std::string(utf16.begin(), utf16.end()); }

}  // namespace base
