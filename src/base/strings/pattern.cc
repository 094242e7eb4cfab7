/*
 * Matches by recursion over views, so neither the text nor the pattern is copied. Both public
 * overloads start MatchPatternT at depth 0. It strips the literal characters the two have in
 * common, then branches on the wildcard now at the front of the pattern and calls itself on what
 * is left.
 */
#include "base/strings/pattern.h"

#include <optional>
#include <string_view>
#include <type_traits>

#include "base/strings/utf_string_conversion_utils.h"

namespace base {
namespace {

constexpr int kMaxDepth = 16;

template <typename Char>
using Text = std::basic_string_view<Char>;

// Ill-formed UTF-8 gives nothing, and so matches nothing. A lone surrogate stands for itself.
template <typename Char>
std::optional<uint32_t> TakeCharacter(Text<Char>* text) {
  const Char first = text->front();
  const std::optional<uint32_t> code_point = TakeUnicodeCharacter(text);
  if constexpr (std::is_same_v<Char, char16>) return code_point.value_or(first);
  return code_point;
}

template <typename Char>
bool StartsWithWildcard(Text<Char> pattern) {
  return pattern.starts_with('*') || pattern.starts_with('?');
}

template <typename Char>
Text<Char> AfterWildcards(Text<Char> pattern) {
  while (StartsWithWildcard(pattern)) pattern.remove_prefix(1);
  return pattern;
}

// Removes equal characters from both, up to the first wildcard or difference.
template <typename Char>
void EatEqualCharacters(Text<Char>* eval, Text<Char>* pattern) {
  while (!eval->empty() && !pattern->empty() && !StartsWithWildcard(*pattern)) {
    // Works on copies, so that a mismatch leaves the backslash in place. With "\*" against "a",
    // dropping it early would leave "*", which the caller would take for a wildcard.
    Text<Char> eval_rest = *eval;
    Text<Char> pattern_rest = *pattern;
    if (pattern_rest.starts_with('\\')) pattern_rest.remove_prefix(1);
    // A backslash at the very end has nothing to escape and matches nothing.
    if (pattern_rest.empty()) return;
    const std::optional<uint32_t> wanted = TakeCharacter(&pattern_rest);
    if (!wanted || wanted != TakeCharacter(&eval_rest)) return;
    *eval = eval_rest;
    *pattern = pattern_rest;
  }
}

template <typename Char>
bool MatchPatternT(Text<Char> eval, Text<Char> pattern, int depth) {
  if (depth > kMaxDepth) return false;
  EatEqualCharacters(&eval, &pattern);
  // Only wildcards can match empty text.
  if (eval.empty()) return AfterWildcards(pattern).empty();

  if (pattern.starts_with('?')) {
    pattern.remove_prefix(1);
    // Tries '?' as no character first, then as one: "?b" against "ab" fails on "b" against "ab",
    // then succeeds once 'a' is taken.
    if (MatchPatternT(eval, pattern, depth + 1)) return true;
    TakeCharacter(&eval);
    return MatchPatternT(eval, pattern, depth + 1);
  }
  if (pattern.starts_with('*')) {
    pattern = AfterWildcards(pattern);
    if (pattern.empty()) return true;
    // The pattern now starts with a literal, so empty text need not be tried.
    for (; !eval.empty(); eval.remove_prefix(1)) {
      if (MatchPatternT(eval, pattern, depth + 1)) return true;
    }
  }
  return false;
}

}  // namespace

bool MatchPattern(StringPiece eval, StringPiece pattern) { return MatchPatternT(eval, pattern, 0); }

bool MatchPattern(StringPiece16 eval, StringPiece16 pattern) {
  return MatchPatternT(eval, pattern, 0);
}

}  // namespace base
