#pragma once

#include <cstdarg>
#include <string>

// printf-style formatting into strings. Text that cannot be formatted, or that would need more than
// 32 MiB, is left out whole. A successful call keeps the caller's errno.

namespace base {

[[nodiscard, gnu::format(printf, 1, 2)]] std::string StringPrintf(const char* format, ...);
[[nodiscard, gnu::format(printf, 1, 0)]] std::string StringPrintV(const char* format, va_list ap);

// Replaces the contents of `dst` and returns it.
[[gnu::format(printf, 2, 3)]] const std::string& SStringPrintf(std::string* dst, const char* format,
                                                               ...);

[[gnu::format(printf, 2, 3)]] void StringAppendF(std::string* dst, const char* format, ...);

// Leaves `ap` unconsumed.
[[gnu::format(printf, 2, 0)]] void StringAppendV(std::string* dst, const char* format, va_list ap);

}  // namespace base
