#pragma once

#include <cstddef>

// Correctly rounded conversions between doubles and decimal text, the same in every locale and safe
// on any thread.

namespace decimal_fp {

// Reads a decimal number, "inf", "infinity", "nan" or "nan(<hexadecimal payload>)" after optional
// whitespace; there is no hexadecimal floating point. `*se`, when `se` is not null, is the end of
// what was read, or `s` without a number. Overflow, underflow and subnormal results set ERANGE.
double strtod(const char* s, char** se);

// The digits of `d` without trailing zeros, to be released with `freedtoa`. `*point` is the place
// of the decimal point counted from the first digit, or 9999 with "Infinity" and "NaN".
//
//   mode 0, 1  the fewest digits that read back as `d`
//   mode 2, 6  at most `digits` significant digits, and at least one
//   mode 3, 7  up to `digits` places past the point; none at all when `d` rounds to zero there
//   mode 4, 8  as mode 2, and mode 5, 9 as mode 3, but the digits of mode 0 when they fit
char* dtoa(double d, int mode, int digits, int* point, int* sign, char** digits_end);
void freedtoa(char* s);

inline constexpr size_t kFormatBufferSize = 32;

// Writes the shortest text of `x` (".5", "100000", "1e+06") into `buf`, at most 25 bytes with its
// terminator, and returns `buf`.
char* g_fmt(char* buf, double x);

}  // namespace decimal_fp
