#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/json/json_reader.h"

namespace base::internal {

// The recursive-descent parser behind JSONReader, which owns it. Each Consume step starts on the
// first byte of its subject and ends just past it; one that fails has recorded the error.
class JSONParser {
 public:
  explicit JSONParser(int options) : options_(options) {}

  scoped_ptr<Value> Parse(StringPiece input);

  JSONReader::JsonParseError error_code() const { return error_.code; }
  std::string GetErrorMessage() const;
  static std::string FormatErrorMessage(int line, int column, const std::string& description);

 private:
  enum class Token {
    kObjectBegin,
    kObjectEnd,
    kArrayBegin,
    kArrayEnd,
    kString,
    kNumber,
    kTrue,
    kFalse,
    kNull,
    kListSeparator,
    kPairSeparator,
    kEndOfInput,
    kInvalid,
  };

  // A decoded string, which stays a view of the input until something forces a copy.
  class StringBuilder {
   public:
    explicit StringBuilder(const char* pos) : view_(pos, 0) {}

    // While this is a view, `c` must be the input's next byte.
    void Append(char c);
    void AppendCodePoint(uint32_t code_point);
    void Convert();

    bool CanBeStringPiece() const { return !string_; }
    StringPiece AsStringPiece() const { return view_; }
    std::string& AsString();

   private:
    StringPiece view_;
    std::optional<std::string> string_;
  };

  struct Cursor {
    size_t index = 0;
    int line = 1;
    // Where the last line break is.
    size_t line_start_index = 0;
  };

  struct Error {
    JSONReader::JsonParseError code = JSONReader::kErrorNone;
    int line = 0;
    int column = 0;
  };

  // The text not yet consumed, and its first byte, which is NUL at the end.
  StringPiece Rest() const { return text_.substr(cursor_.index); }
  char Peek() const { return AtEnd() ? '\0' : text_[cursor_.index]; }
  bool AtEnd() const { return cursor_.index >= text_.size(); }
  bool Accept(char c);

  // Moves to the next token without consuming it.
  Token NextToken();
  void SkipWhitespaceAndComments();
  void SkipLineBreak();
  bool SkipComment();

  scoped_ptr<Value> ConsumeValue(Token token);
  scoped_ptr<Value> ConsumeContainer(Token begin);
  scoped_ptr<Value> ConsumeDictionaryEntries();
  scoped_ptr<Value> ConsumeListElements();
  std::optional<Token> ConsumeListSeparator(Token end);
  scoped_ptr<Value> ConsumeLiteral(StringPiece literal, scoped_ptr<Value> value);

  scoped_ptr<Value> ConsumeNumber();
  bool ConsumeNumberText();
  size_t SkipDigits();
  bool CheckTokenAfterNumber();

  scoped_ptr<Value> ConsumeString();
  std::optional<StringBuilder> ConsumeStringRaw();
  bool ConsumeMultiByteCharacter(StringBuilder& builder);
  bool ConsumeEscape(StringBuilder& builder);
  std::optional<uint32_t> DecodeByte();
  std::optional<uint32_t> DecodeUTF16();
  std::optional<uint32_t> ConsumeHexDigits(size_t count);

  // Records an error whose column ends with the byte before `position`; by default, with the
  // current byte.
  void ReportError(JSONReader::JsonParseError code, size_t position);
  void ReportError(JSONReader::JsonParseError code) { ReportError(code, cursor_.index + 1); }

  const int options_;
  // What plain strings in the result point into. Null with detached children, and between parses.
  std::shared_ptr<const std::string> input_copy_;
  StringPiece text_;
  Cursor cursor_;
  int depth_ = 0;
  Error error_;
};

}  // namespace base::internal
