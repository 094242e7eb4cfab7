#pragma once

#include <string>

namespace stun::StringHelper {

inline bool IsNullOrEmpty(const char* text) { return !text || text[0] == '\0'; }

// ASCII letters only.
void ToLower(std::string& text);

// Text that is nothing but white space stays as it is.
void Trim(std::string& text);

// Reads the leading decimal number. 0 when it lies in the range; otherwise -1, with `out`
// untouched.
int ValidateNumberString(const char* text, int min, int max, int* out);

}  // namespace stun::StringHelper
