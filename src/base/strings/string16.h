#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>

namespace base {

// UTF-16 text. Units compare as unsigned numbers.
using char16 = char16_t;
using string16_char_traits = std::char_traits<char16>;
using string16 = std::basic_string<char16, string16_char_traits>;

// The <cstring> functions for 16-bit units. Counts are in units, not bytes.
inline int c16memcmp(const char16* s1, const char16* s2, size_t n) {
  return string16_char_traits::compare(s1, s2, n);
}
inline size_t c16len(const char16* s) { return string16_char_traits::length(s); }
inline const char16* c16memchr(const char16* s, char16 c, size_t n) {
  return string16_char_traits::find(s, n, c);
}
inline char16* c16memmove(char16* dst, const char16* src, size_t n) {
  return string16_char_traits::move(dst, src, n);
}
inline char16* c16memcpy(char16* dst, const char16* src, size_t n) {
  return string16_char_traits::copy(dst, src, n);
}
inline char16* c16memset(char16* s, char16 c, size_t n) {
  return string16_char_traits::assign(s, n, c);
}

// Both write the text as UTF-8.
std::ostream& operator<<(std::ostream& out, const string16& text);
void PrintTo(const string16& text, std::ostream* out);

}  // namespace base
