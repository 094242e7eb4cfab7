/*
 * Splits text at single characters, at a whole delimiter string, or into key and value pairs.
 * SplitString and SplitStringPiece share the Split template and differ in the part type, which
 * makes each part either an owned string or a view into the input. SplitStringIntoKeyValuePairs
 * cuts its input with SplitStringPiece, then has ParsePair copy each half into strings.
 */
#include "base/strings/string_split.h"

#include "base/logging.h"
#include "base/strings/string_util.h"

namespace base {
namespace {

// Overloaded on the piece type so that the templates below can call one name for both widths.
StringPiece Trimmed(StringPiece text) { return TrimWhitespaceASCII(text, kTrimBoth); }
StringPiece16 Trimmed(StringPiece16 text) { return TrimWhitespace(text, kTrimBoth); }

template <typename Part, typename Piece>
std::vector<Part> Split(Piece input, Piece separators, WhitespaceHandling whitespace,
                        SplitResult result_type) {
  std::vector<Part> parts;
  // Without this, empty input would give one empty part under kKeepEmptyParts.
  if (input.empty()) return parts;
  while (true) {
    const size_t end =
        separators.size() == 1 ? input.find(separators.front()) : input.find_first_of(separators);
    Piece part = input.substr(0, end);
    if (whitespace == kTrimWhitespace) part = Trimmed(part);
    // Tested after trimming, so a part of nothing but white space counts as empty when trimming is
    // on.
    if (result_type == kKeepEmptyParts || !part.empty()) parts.emplace_back(part);
    if (end == Piece::npos) return parts;
    // The loop does not stop when this leaves nothing: "a," still yields a last, empty part after
    // "a".
    input.remove_prefix(end + 1);
  }
}

template <typename STR>
std::vector<STR> SplitAtSubstring(BasicStringPiece<STR> input, BasicStringPiece<STR> delimiter) {
  std::vector<STR> parts;
  while (true) {
    // An empty delimiter would be found at 0 and remove nothing, so the loop would never end. It
    // counts as not found, and the whole input becomes one part. Empty input also gives one part
    // here, unlike in Split.
    const size_t end = delimiter.empty() ? STR::npos : input.find(delimiter);
    parts.push_back(Trimmed(input.substr(0, end)).as_string());
    if (end == STR::npos) return parts;
    input.remove_prefix(end + delimiter.size());
  }
}

bool ParsePair(StringPiece text, char delimiter, StringPairs::value_type* pair) {
  const size_t key_end = text.find(delimiter);
  if (key_end == StringPiece::npos) {
    VLOG(1) << "cannot find delimiter in: " << text;
    return false;
  }
  pair->first = text.substr(0, key_end);

  // Starts at the delimiter itself and skips a run of them, so "a==b" gives the value "b". With
  // "a=" nothing is left: the parse fails, but the pair keeps its key "a".
  const size_t value_begin = text.find_first_not_of(delimiter, key_end);
  if (value_begin == StringPiece::npos) {
    VLOG(1) << "cannot parse value from input: " << text;
    return false;
  }
  pair->second = text.substr(value_begin);
  return true;
}

}  // namespace

std::vector<std::string> SplitString(StringPiece input, StringPiece separators,
                                     WhitespaceHandling whitespace, SplitResult result_type) {
  return Split<std::string>(input, separators, whitespace, result_type);
}
std::vector<string16> SplitString(StringPiece16 input, StringPiece16 separators,
                                  WhitespaceHandling whitespace, SplitResult result_type) {
  return Split<string16>(input, separators, whitespace, result_type);
}

std::vector<StringPiece> SplitStringPiece(StringPiece input, StringPiece separators,
                                          WhitespaceHandling whitespace, SplitResult result_type) {
  return Split<StringPiece>(input, separators, whitespace, result_type);
}
std::vector<StringPiece16> SplitStringPiece(StringPiece16 input, StringPiece16 separators,
                                            WhitespaceHandling whitespace,
                                            SplitResult result_type) {
  return Split<StringPiece16>(input, separators, whitespace, result_type);
}

void SplitStringUsingSubstr(StringPiece input, StringPiece delimiter,
                            std::vector<std::string>* result) {
  *result = SplitAtSubstring(input, delimiter);
}
void SplitStringUsingSubstr(StringPiece16 input, StringPiece16 delimiter,
                            std::vector<string16>* result) {
  *result = SplitAtSubstring(input, delimiter);
}

bool SplitStringIntoKeyValuePairs(StringPiece input, char key_value_delimiter,
                                  char key_value_pair_delimiter, StringPairs* key_value_pairs) {
  // The separator is a single char without a terminator, so its length is given. Trimming applies
  // to the whole pair only: "a = 1" has the key "a " and the value " 1".
  const std::vector<StringPiece> parts = SplitStringPiece(
      input, StringPiece(&key_value_pair_delimiter, 1), kTrimWhitespace, kDropEmptyParts);
  key_value_pairs->clear();
  key_value_pairs->reserve(parts.size());
  bool all_parsed = true;
  for (const StringPiece part : parts) {
    // The &= does not short-circuit, so the parts after a malformed one are still parsed.
    all_parsed &= ParsePair(part, key_value_delimiter, &key_value_pairs->emplace_back());
  }
  return all_parsed;
}

}  // namespace base
