#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/strings/string16.h"
#include "base/strings/stringpiece.h"

namespace base {

std::string IntToString(int value);
std::string UintToString(unsigned value);
std::string Int64ToString(int64_t value);
std::string Uint64ToString(uint64_t value);
std::string SizeTToString(size_t value);
string16 IntToString16(int value);
string16 UintToString16(unsigned value);
string16 Int64ToString16(int64_t value);
string16 Uint64ToString16(uint64_t value);
string16 SizeTToString16(size_t value);

// The shortest text that reads back as `value`, without a leading zero (".5").
std::string DoubleToString(double value);

// True only for an optional sign and digits, with nothing around them. A failed parse still stores
// its best effort: the digits before the first stray character, or the limit on overflow. Only a
// '-' for an unsigned target leaves `output` alone.
bool StringToInt(StringPiece input, int* output);
bool StringToInt(StringPiece16 input, int* output);
bool StringToUint(StringPiece input, unsigned* output);
bool StringToUint(StringPiece16 input, unsigned* output);
bool StringToInt64(StringPiece input, int64_t* output);
bool StringToInt64(StringPiece16 input, int64_t* output);
bool StringToUint64(StringPiece input, uint64_t* output);
bool StringToUint64(StringPiece16 input, uint64_t* output);
bool StringToSizeT(StringPiece input, size_t* output);
bool StringToSizeT(StringPiece16 input, size_t* output);

// The same in base 16, where "0x" may follow the sign.
bool HexStringToInt(StringPiece input, int* output);
bool HexStringToUInt(StringPiece input, uint32_t* output);
bool HexStringToInt64(StringPiece input, int64_t* output);
bool HexStringToUInt64(StringPiece input, uint64_t* output);

// Always stores what it could read. Overflow and underflow fail and leave ERANGE in errno.
bool StringToDouble(const std::string& input, double* output);

// Two upper-case digits for each byte.
std::string HexEncode(const void* bytes, size_t size);

// Appends to `output`; the bytes before a bad pair of digits stay there. Empty input fails.
bool HexStringToBytes(StringPiece input, std::vector<uint8_t>* output);

}  // namespace base
