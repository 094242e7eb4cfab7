#include <algorithm>
#include <climits>
#include <cwchar>

#include "base/strings/sys_string_conversions.h"
#include "base/strings/utf_string_conversions.h"

namespace base {
namespace {

constexpr auto kInvalid = static_cast<size_t>(-1);
constexpr auto kIncomplete = static_cast<size_t>(-2);

}  // namespace

std::string SysWideToUTF8(std::wstring_view wide) { return WideToUTF8(wide); }

std::wstring SysUTF8ToWide(StringPiece utf8) { return UTF8ToWide(utf8); }

std::string SysWideToNativeMB(std::wstring_view wide) {
  std::string native;
  native.reserve(wide.size());
  std::mbstate_t state{};
  for (const wchar_t unit : wide) {
    char bytes[MB_LEN_MAX] = {};
    const size_t count = unit == 0 ? 1 : std::wcrtomb(bytes, unit, &state);
    if (count == kInvalid) return {};
    native.append(bytes, std::max<size_t>(count, 1));
  }
  return native;
}

std::wstring SysNativeMBToWide(StringPiece native) {
  std::wstring wide;
  wide.reserve(native.size());
  std::mbstate_t state{};
  while (!native.empty()) {
    wchar_t unit = 0;
    const size_t count = std::mbrtowc(&unit, native.data(), native.size(), &state);
    if (count == kInvalid || count == kIncomplete) return {};
    wide.push_back(unit);
    native.remove_prefix(std::max<size_t>(count, 1));  // A NUL counts as no bytes.
  }
  return wide;
}

}  // namespace base
