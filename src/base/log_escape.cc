#include "base/log_escape.h"

#include <algorithm>

namespace base {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr size_t kEscapeLength = 4;

// The backslash too is escaped, so that an escape in a log line always stands for a byte sent.
bool Printable(unsigned char byte) { return byte >= 0x20 && byte < 0x7f && byte != '\\'; }

}  // namespace

std::string EscapeForLog(std::string_view text) {
  std::string escaped;
  escaped.reserve(std::min(text.size(), kEscapedTextLimit));
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const size_t length = Printable(byte) ? 1 : kEscapeLength;
    if (escaped.size() + length > kEscapedTextLimit) break;
    if (length == 1) {
      escaped += c;
    } else {
      escaped += {'\\', 'x', kHexDigits[byte >> 4], kHexDigits[byte & 0xf]};
    }
  }
  return escaped;
}

}  // namespace base
