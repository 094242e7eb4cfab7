/*
 * Writes UTF-16 text to streams by converting it to UTF-8; PrintTo reuses the operator.
 */
#include "base/strings/string16.h"

#include <ostream>

#include "base/strings/utf_string_conversions.h"

namespace base {

std::ostream& operator<<(std::ostream& out, const string16& text) {
  return out << UTF16ToUTF8(text);
}

void PrintTo(const string16& text, std::ostream* out) { *out << text; }

}  // namespace base
