#pragma once

#include <string>
#include <utility>

namespace base {

// Walks the tokens between delimiter characters of a text, which must outlive it. Empty tokens are
// skipped. Used by one thread at a time.
template <typename STR, typename const_iterator>
class StringTokenizerT {
 public:
  // Makes every delimiter a token of its own.
  static constexpr int kReturnDelimiters = 1;

  StringTokenizerT(const STR& text, STR delimiters)
      : StringTokenizerT(const_iterator(text.data()), const_iterator(text.data() + text.size()),
                         std::move(delimiters)) {}
  StringTokenizerT(STR&& text, STR delimiters) = delete;
  StringTokenizerT(const_iterator begin, const_iterator end, STR delimiters)
      : start_(begin),
        token_begin_(begin),
        token_end_(begin),
        end_(end),
        delimiters_(std::move(delimiters)) {}

  void SetOptions(int options) { options_ = options; }

  // Delimiters do not split between a pair of one of these, where a backslash escapes the next
  // character. The quotes stay in the token.
  void SetQuoteChars(STR quotes) { quotes_ = std::move(quotes); }

  // False when no token is left.
  bool GetNext() {
    token_is_delimiter_ = false;
    for (token_begin_ = token_end_; token_end_ != end_ && IsDelimiter(*token_end_);
         token_begin_ = token_end_) {
      ++token_end_;
      if (options_ & kReturnDelimiters) return token_is_delimiter_ = true;
    }
    if (token_end_ == end_) return false;
    while (token_end_ != end_ && !IsDelimiter(*token_end_)) {
      const Char c = *token_end_++;
      if (quotes_.find(c) != STR::npos) SkipQuoted(c);
    }
    return true;
  }

  void Reset() { token_end_ = start_; }

  bool TokenIsDelimiter() const { return token_is_delimiter_; }
  const_iterator TokenBegin() const { return token_begin_; }
  const_iterator TokenEnd() const { return token_end_; }
  STR Token() const { return STR(token_begin_, token_end_); }

 private:
  using Char = typename STR::value_type;

  bool IsDelimiter(Char c) const { return delimiters_.find(c) != STR::npos; }

  // Extends the token over the closing quote, or to the end when there is none.
  void SkipQuoted(Char quote) {
    while (token_end_ != end_) {
      const Char c = *token_end_++;
      if (c == '\\') {
        if (token_end_ != end_) ++token_end_;
      } else if (c == quote) {
        return;
      }
    }
  }

  const_iterator start_;
  const_iterator token_begin_;
  const_iterator token_end_;
  const_iterator end_;
  STR delimiters_;
  STR quotes_;
  int options_ = 0;
  bool token_is_delimiter_ = false;
};

using StringTokenizer = StringTokenizerT<std::string, std::string::const_iterator>;
using CStringTokenizer = StringTokenizerT<std::string, const char*>;

}  // namespace base
