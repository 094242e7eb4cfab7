#pragma once

#include <cstdint>
#include <ostream>

namespace base {

// Prints a number in hexadecimal and leaves the stream decimal: `<< " id 0x" << Hex{id}`.
struct Hex {
  uint64_t value;
};
inline std::ostream& operator<<(std::ostream& os, Hex number) {
  return os << std::hex << number.value << std::dec;
}

}  // namespace base
