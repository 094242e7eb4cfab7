#pragma once

#include <string>

#include "base/memory/scoped_ptr.h"
#include "base/strings/stringpiece.h"
#include "base/values.h"

namespace base {

namespace internal {
class JSONParser;
}

// Parses UTF-8 JSON into a value tree; any error gives null. Comments, the escapes \v and \xHH and
// a leading byte-order mark are always accepted. A reader belongs to one thread.
class JSONReader {
 public:
  enum Options {
    kStrict = 0,
    kAllowTrailingCommas = 1 << 0,
    // Every string owns its text, where plain ones would otherwise share one copy of the input.
    kDetachedChildren = 1 << 1,
  };

  enum JsonParseError : int {
    kErrorNone,
    kErrorInvalidEscape,
    kErrorSyntax,
    kErrorUnexpectedToken,
    kErrorTrailingComma,
    kErrorTooMuchNesting,
    kErrorUnexpectedDataAfterRoot,
    kErrorUnsupportedEncoding,
    kErrorUnquotedDictionaryKey,
  };

  static constexpr char kInvalidEscape[] = "Invalid escape sequence.";
  static constexpr char kSyntaxError[] = "Syntax error.";
  static constexpr char kUnexpectedToken[] = "Unexpected token.";
  static constexpr char kTrailingComma[] = "Trailing comma not allowed.";
  static constexpr char kTooMuchNesting[] = "Too much nesting.";
  static constexpr char kUnexpectedDataAfterRoot[] = "Unexpected data after root element.";
  static constexpr char kUnsupportedEncoding[] = "Unsupported encoding. JSON must be UTF-8.";
  static constexpr char kUnquotedDictionaryKey[] = "Dictionary keys must be quoted.";

  explicit JSONReader(int options = kStrict);
  ~JSONReader();

  static scoped_ptr<Value> Read(StringPiece json, int options = kStrict);
  // The outputs may be null, and are written only on failure.
  static scoped_ptr<Value> ReadAndReturnError(StringPiece json, int options, int* error_code_out,
                                              std::string* error_msg_out);

  // The same, as raw pointers that the caller owns.
  static Value* DeprecatedRead(StringPiece json, int options = kStrict);
  static Value* DeprecatedReadAndReturnError(StringPiece json, int options, int* error_code_out,
                                             std::string* error_msg_out);

  static std::string ErrorCodeToString(JsonParseError error_code);

  scoped_ptr<Value> ReadToValue(const std::string& json);

  // Both describe the last ReadToValue.
  JsonParseError error_code() const;
  std::string GetErrorMessage() const;

 private:
  const scoped_ptr<internal::JSONParser> parser_;
};

}  // namespace base
