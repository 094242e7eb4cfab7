#pragma once

#include "base/strings/string16.h"

namespace base {

// The whitespace of Unicode and of ASCII, each set ended by a 0 that is not a member.
inline constexpr wchar_t kWhitespaceWide[] =
    L"\t\n\v\f\r \x85\xA0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200A"
    L"\u2028\u2029\u202F\u205F\u3000";
inline constexpr char16 kWhitespaceUTF16[] =
    u"\t\n\v\f\r \x85\xA0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200A"
    u"\u2028\u2029\u202F\u205F\u3000";
inline constexpr char kWhitespaceASCII[] = "\t\n\v\f\r ";
inline constexpr char16 kWhitespaceASCIIAs16[] = u"\t\n\v\f\r ";

}  // namespace base
