#include "base/json/json_reader.h"

#include "base/json/json_parser.h"

namespace base {

JSONReader::JSONReader(int options) : parser_(std::make_unique<internal::JSONParser>(options)) {}

JSONReader::~JSONReader() = default;

scoped_ptr<Value> JSONReader::Read(StringPiece json, int options) {
  return internal::JSONParser(options).Parse(json);
}

scoped_ptr<Value> JSONReader::ReadAndReturnError(StringPiece json, int options, int* error_code_out,
                                                 std::string* error_msg_out) {
  internal::JSONParser parser(options);
  scoped_ptr<Value> root = parser.Parse(json);
  if (root) return root;
  if (error_code_out) *error_code_out = parser.error_code();
  if (error_msg_out) *error_msg_out = parser.GetErrorMessage();
  return nullptr;
}

Value* JSONReader::DeprecatedRead(StringPiece json, int options) {
  return Read(json, options).release();
}

Value* JSONReader::DeprecatedReadAndReturnError(StringPiece json, int options, int* error_code_out,
                                                std::string* error_msg_out) {
  return ReadAndReturnError(json, options, error_code_out, error_msg_out).release();
}

std::string JSONReader::ErrorCodeToString(JsonParseError error_code) {
  switch (error_code) {
    case kErrorInvalidEscape:
      return kInvalidEscape;
    case kErrorSyntax:
      return kSyntaxError;
    case kErrorUnexpectedToken:
      return kUnexpectedToken;
    case kErrorTrailingComma:
      return kTrailingComma;
    case kErrorTooMuchNesting:
      return kTooMuchNesting;
    case kErrorUnexpectedDataAfterRoot:
      return kUnexpectedDataAfterRoot;
    case kErrorUnsupportedEncoding:
      return kUnsupportedEncoding;
    case kErrorUnquotedDictionaryKey:
      return kUnquotedDictionaryKey;
    default:
      return {};
  }
}

scoped_ptr<Value> JSONReader::ReadToValue(const std::string& json) { return parser_->Parse(json); }

JSONReader::JsonParseError JSONReader::error_code() const { return parser_->error_code(); }

std::string JSONReader::GetErrorMessage() const { return parser_->GetErrorMessage(); }

}  // namespace base
