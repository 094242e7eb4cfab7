#pragma once

#include <string>
#include <string_view>

#include "base/strings/stringpiece.h"

namespace base {

std::string SysWideToUTF8(std::wstring_view wide);
std::wstring SysUTF8ToWide(StringPiece utf8);

// To and from the encoding of the current locale, which is plain ASCII unless someone has called
// `setlocale`. Text that cannot be converted gives the empty string; NULs are kept.
std::string SysWideToNativeMB(std::wstring_view wide);
std::wstring SysNativeMBToWide(StringPiece native);

}  // namespace base
