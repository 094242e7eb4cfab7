#include <algorithm>
#include <utility>

#include "base/strings/string_util.h"

namespace base {
namespace {

// Where a placeholder landed in the expanded text.
struct ReplacementOffset {
  size_t parameter;
  size_t offset;
};

// Replaces the `match_length` units at each place that `find(from)` reports. The result is built
// apart from `output`, since any of the pieces may point into it.
template <typename STR>
bool ReplaceMatches(BasicStringPiece<STR> input, auto find, size_t match_length,
                    BasicStringPiece<STR> replacement, STR* output) {
  STR result;
  size_t copied = 0;
  for (size_t match = find(0); match != input.npos; match = find(copied)) {
    result.append(input.substr(copied, match - copied)).append(replacement);
    copied = match + match_length;
  }
  if (copied == 0) {
    input.CopyToString(output);
    return false;
  }
  *output = std::move(result.append(input.substr(copied)));
  return true;
}

template <typename STR>
bool ReplaceEachOf(BasicStringPiece<STR> input, BasicStringPiece<STR> characters,
                   BasicStringPiece<STR> replacement, STR* output) {
  const auto find = [&](size_t from) { return input.find_first_of(characters, from); };
  return ReplaceMatches(input, find, 1, replacement, output);
}

template <typename STR>
void ReplaceFirst(STR* text, size_t start, BasicStringPiece<STR> wanted,
                  BasicStringPiece<STR> replacement) {
  const size_t match = text->find(wanted, start);
  if (match != STR::npos) text->replace(match, wanted.size(), replacement);
}

template <typename STR>
void ReplaceAll(STR* text, size_t start, BasicStringPiece<STR> wanted,
                BasicStringPiece<STR> replacement) {
  if (wanted.empty()) return;
  const auto find = [&](size_t from) { return text->find(wanted, std::max(from, start)); };
  ReplaceMatches<STR>(*text, find, wanted.size(), replacement, text);
}

template <typename STR>
STR Join(const std::vector<STR>& parts, BasicStringPiece<STR> separator) {
  STR result;
  for (const STR& part : parts) {
    if (&part != &parts.front()) separator.AppendToString(&result);
    result += part;
  }
  return result;
}

// Removes the digits at the start of `text`; without any, the number is 0.
template <typename STR>
size_t TakeNumber(BasicStringPiece<STR>* text) {
  size_t number = 0;
  for (; !text->empty() && IsAsciiDigit(text->front()); text->remove_prefix(1)) {
    number = number * 10 + static_cast<size_t>(text->front() - '0');
  }
  return number;
}

template <typename STR>
STR Expand(BasicStringPiece<STR> format, const std::vector<STR>& subst,
           std::vector<size_t>* offsets) {
  size_t likely_size = format.size();
  for (const STR& text : subst) likely_size += text.size();
  STR result;
  result.reserve(likely_size);

  std::vector<ReplacementOffset> placed;
  while (!format.empty()) {
    const auto unit = format.front();
    format.remove_prefix(1);
    if (unit != '$') {
      result.push_back(unit);
    } else if (format.starts_with('$')) {
      for (; format.starts_with('$'); format.remove_prefix(1)) result.push_back('$');
    } else if (!format.empty()) {
      const size_t parameter = TakeNumber(&format) - 1;
      if (offsets) {
        placed.insert(
            std::ranges::lower_bound(placed, parameter, {}, &ReplacementOffset::parameter),
            {parameter, result.size()});
      }
      if (parameter < subst.size()) result += subst[parameter];
    }
  }
  for (const ReplacementOffset& place : placed) offsets->push_back(place.offset);
  return result;
}

}  // namespace

bool ReplaceChars(StringPiece input, StringPiece replace_chars, StringPiece replace_with,
                  std::string* output) {
  return ReplaceEachOf(input, replace_chars, replace_with, output);
}
bool ReplaceChars(StringPiece16 input, StringPiece16 replace_chars, StringPiece16 replace_with,
                  string16* output) {
  return ReplaceEachOf(input, replace_chars, replace_with, output);
}

bool RemoveChars(StringPiece input, StringPiece remove_chars, std::string* output) {
  return ReplaceChars(input, remove_chars, "", output);
}
bool RemoveChars(StringPiece16 input, StringPiece16 remove_chars, string16* output) {
  return ReplaceChars(input, remove_chars, u"", output);
}

void ReplaceFirstSubstringAfterOffset(std::string* text, size_t start_offset, StringPiece find_this,
                                      StringPiece replace_with) {
  ReplaceFirst(text, start_offset, find_this, replace_with);
}
void ReplaceFirstSubstringAfterOffset(string16* text, size_t start_offset, StringPiece16 find_this,
                                      StringPiece16 replace_with) {
  ReplaceFirst(text, start_offset, find_this, replace_with);
}

void ReplaceSubstringsAfterOffset(std::string* text, size_t start_offset, StringPiece find_this,
                                  StringPiece replace_with) {
  ReplaceAll(text, start_offset, find_this, replace_with);
}
void ReplaceSubstringsAfterOffset(string16* text, size_t start_offset, StringPiece16 find_this,
                                  StringPiece16 replace_with) {
  ReplaceAll(text, start_offset, find_this, replace_with);
}

std::string JoinString(const std::vector<std::string>& parts, StringPiece separator) {
  return Join(parts, separator);
}
string16 JoinString(const std::vector<string16>& parts, StringPiece16 separator) {
  return Join(parts, separator);
}

std::string ReplaceStringPlaceholders(StringPiece format, const std::vector<std::string>& subst,
                                      std::vector<size_t>* offsets) {
  return Expand(format, subst, offsets);
}
string16 ReplaceStringPlaceholders(StringPiece16 format, const std::vector<string16>& subst,
                                   std::vector<size_t>* offsets) {
  return Expand(format, subst, offsets);
}

string16 ReplaceStringPlaceholders(StringPiece16 format, const string16& a, size_t* offset) {
  std::vector<size_t> offsets;
  string16 result = Expand(format, {a}, &offsets);
  if (offset && !offsets.empty()) *offset = offsets.front();
  return result;
}

}  // namespace base
