#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

namespace base {

// What a logged text that a peer chose may take of its line, escapes included.
inline constexpr size_t kEscapedTextLimit = 256;

// A text that a peer chose, as one log line may hold it: printable ASCII as it is, any other byte
// and the backslash as \xNN, cut at kEscapedTextLimit bytes and never inside an escape. So a peer
// can neither end the line, nor send the terminal escapes, nor make the line long: `<<
// Escaped{reason}`.
struct Escaped {
  std::string_view text;
};

std::string EscapeForLog(std::string_view text);

inline std::ostream& operator<<(std::ostream& os, Escaped escaped) {
  return os << EscapeForLog(escaped.text);
}

}  // namespace base
