#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/strings/string16.h"
#include "base/strings/stringpiece.h"

namespace base {

enum WhitespaceHandling : int32_t { kKeepWhitespace = 0, kTrimWhitespace = 1 };
enum SplitResult : int32_t { kKeepEmptyParts = 0, kDropEmptyParts = 1 };

// Splits at every character of `separators`. An empty input has no parts.
std::vector<std::string> SplitString(StringPiece input, StringPiece separators,
                                     WhitespaceHandling whitespace, SplitResult result_type);
std::vector<string16> SplitString(StringPiece16 input, StringPiece16 separators,
                                  WhitespaceHandling whitespace, SplitResult result_type);

// The same, with parts that point into `input`.
std::vector<StringPiece> SplitStringPiece(StringPiece input, StringPiece separators,
                                          WhitespaceHandling whitespace, SplitResult result_type);
std::vector<StringPiece16> SplitStringPiece(StringPiece16 input, StringPiece16 separators,
                                            WhitespaceHandling whitespace, SplitResult result_type);

// Splits at the whole of `delimiter`. Parts are trimmed, and empty ones are kept.
void SplitStringUsingSubstr(StringPiece input, StringPiece delimiter,
                            std::vector<std::string>* result);
void SplitStringUsingSubstr(StringPiece16 input, StringPiece16 delimiter,
                            std::vector<string16>* result);

using StringPairs = std::vector<std::pair<std::string, std::string>>;

// Parses text such as "a=1,b=2". A malformed pair still gets an entry, and makes the result false.
bool SplitStringIntoKeyValuePairs(StringPiece input, char key_value_delimiter,
                                  char key_value_pair_delimiter, StringPairs* key_value_pairs);

}  // namespace base
