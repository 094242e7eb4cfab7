#include "support/hex.h"

#include <cctype>
#include <stdexcept>

namespace test {

std::string FromHex(std::string_view hex) {
  std::string bytes;
  std::string pair;
  for (unsigned char c : hex) {
    if (std::isspace(c)) continue;
    if (!std::isxdigit(c)) throw std::invalid_argument("not hexadecimal: " + std::string(hex));
    pair += static_cast<char>(c);
    if (pair.size() < 2) continue;
    bytes += static_cast<char>(std::stoi(pair, nullptr, 16));
    pair.clear();
  }
  if (!pair.empty()) throw std::invalid_argument("odd number of digits: " + std::string(hex));
  return bytes;
}

std::string ToHex(std::string_view bytes) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : bytes) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0xF];
  }
  return hex;
}

}  // namespace test
