#include "byPassL1/stun/string_helper.h"

#include <cstdlib>

namespace stun::StringHelper {

void ToLower(std::string& text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
  }
}

void Trim(std::string& text) {
  constexpr char kWhitespace[] = "\t\n\v\f\r ";
  const size_t first = text.find_first_not_of(kWhitespace);
  if (first == std::string::npos) return;
  text.erase(text.find_last_not_of(kWhitespace) + 1);
  text.erase(0, first);
}

int ValidateNumberString(const char* text, int min, int max, int* out) {
  if (IsNullOrEmpty(text) || !out) return -1;
  const long value = std::strtol(text, nullptr, 10);
  if (value < min || value > max) return -1;
  *out = static_cast<int>(value);
  return 0;
}

}  // namespace stun::StringHelper
