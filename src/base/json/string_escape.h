#pragma once

#include <string>

#include "base/strings/stringpiece.h"

namespace base {

// Appends `str` to `dest` as the inside of a JSON string, or with `quoted` as a whole one. False
// when some of it was not valid Unicode and became U+FFFD.
bool EscapeJSONString(StringPiece str, bool quoted, std::string* dest);
bool EscapeJSONString(StringPiece16 str, bool quoted, std::string* dest);

std::string GetQuotedJSONString(StringPiece str);
std::string GetQuotedJSONString(StringPiece16 str);

// For showing data that is not text: each byte is escaped as if it were a code point.
std::string EscapeBytesAsInvalidJSONString(StringPiece str, bool quoted);

}  // namespace base
