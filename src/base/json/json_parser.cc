#include "base/json/json_parser.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <utility>

#include "base/logging.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/string_util.h"
#include "base/strings/stringprintf.h"
#include "base/strings/utf_string_conversions.h"
#include "base/values_internal.h"

namespace base::internal {
namespace {

using enum JSONReader::JsonParseError;

constexpr int kMaxDepth = 99;
constexpr StringPiece kByteOrderMark = "\xEF\xBB\xBF";
constexpr StringPiece kTrueLiteral = "true";
constexpr StringPiece kFalseLiteral = "false";
constexpr StringPiece kNullLiteral = "null";

// A string that needed no decoding, as a view of the input. It keeps the input alive, so it may
// leave its tree by any way.
class JSONStringValue : public Value {
 public:
  JSONStringValue(std::shared_ptr<const std::string> input, StringPiece text)
      : Value(Type::kString), input_(std::move(input)), text_(text) {}

  using Value::GetAsString;
  bool GetAsString(std::string* out) const override { return Yield(out, text_); }
  bool GetAsString(string16* out) const override { return Yield(out, UTF8ToUTF16(text_)); }

  scoped_ptr<Value> DeepCopy() const override {
    return std::make_unique<StringValue>(text_.as_string());
  }

  bool Equals(const Value* other) const override {
    std::string other_text;
    return other->GetAsString(&other_text) && other_text == text_;
  }

 private:
  const std::shared_ptr<const std::string> input_;
  const StringPiece text_;
};

// The roots of trees with such views. They hand out copies, so that a small child that is kept does
// not hold the whole input in memory.
class DictionaryHiddenRootValue : public DictionaryValue {
 public:
  explicit DictionaryHiddenRootValue(DictionaryValue* parsed) { DictionaryValue::Swap(parsed); }

  bool RemoveWithoutPathExpansion(StringPiece key, scoped_ptr<Value>* out) override {
    if (!out) return DictionaryValue::RemoveWithoutPathExpansion(key, nullptr);
    VLOG(1) << "Remove()ing from a DictionaryValue inefficiently.";
    scoped_ptr<Value> child;
    return DictionaryValue::RemoveWithoutPathExpansion(key, &child) &&
           Yield(out, child->DeepCopy());
  }

  void Swap(DictionaryValue* other) override {
    VLOG(1) << "Swap()ing a DictionaryValue inefficiently.";
    const scoped_ptr<DictionaryValue> copy = CreateDeepCopy();
    copy->Swap(other);
    DictionaryValue::Swap(copy.get());
  }
};

class ListHiddenRootValue : public ListValue {
 public:
  explicit ListHiddenRootValue(ListValue* parsed) { ListValue::Swap(parsed); }

  bool Remove(size_t index, scoped_ptr<Value>* out) override {
    if (!out) return ListValue::Remove(index, nullptr);
    VLOG(1) << "Remove()ing from a ListValue inefficiently.";
    scoped_ptr<Value> child;
    return ListValue::Remove(index, &child) && Yield(out, child->DeepCopy());
  }

  void Swap(ListValue* other) override {
    VLOG(1) << "Swap()ing a ListValue inefficiently.";
    const scoped_ptr<ListValue> copy = CreateDeepCopy();
    copy->Swap(other);
    ListValue::Swap(copy.get());
  }
};

scoped_ptr<Value> WrapRoot(scoped_ptr<Value> root) {
  if (auto* dictionary = ValueCast<DictionaryValue>(root.get())) {
    return std::make_unique<DictionaryHiddenRootValue>(dictionary);
  }
  if (auto* list = ValueCast<ListValue>(root.get())) {
    return std::make_unique<ListHiddenRootValue>(list);
  }
  return root->IsType(Value::Type::kString) ? root->DeepCopy() : std::move(root);
}

}  // namespace

scoped_ptr<Value> JSONParser::Parse(StringPiece input) {
  const bool detached = options_ & JSONReader::kDetachedChildren;
  if (!detached) input_copy_ = std::make_shared<const std::string>(input);
  text_ = detached ? input : StringPiece(*input_copy_);
  cursor_ = {.index = text_.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0};
  error_ = {};

  scoped_ptr<Value> root = ConsumeValue(NextToken());
  if (root && NextToken() != Token::kEndOfInput) {
    ReportError(kErrorUnexpectedDataAfterRoot);
    root.reset();
  }
  text_.clear();
  input_copy_.reset();
  return root && !detached ? WrapRoot(std::move(root)) : std::move(root);
}

std::string JSONParser::GetErrorMessage() const {
  return FormatErrorMessage(error_.line, error_.column, JSONReader::ErrorCodeToString(error_.code));
}

std::string JSONParser::FormatErrorMessage(int line, int column, const std::string& description) {
  if (line == 0 && column == 0) return description;
  return StringPrintf("Line: %i, column: %i, %s", line, column, description.c_str());
}

void JSONParser::ReportError(JSONReader::JsonParseError code, size_t position) {
  const size_t column = std::min<size_t>(position - cursor_.line_start_index, INT_MAX);
  error_ = {.code = code, .line = cursor_.line, .column = static_cast<int>(column)};
}

bool JSONParser::Accept(char c) {
  if (!Rest().starts_with(c)) return false;
  ++cursor_.index;
  return true;
}

JSONParser::Token JSONParser::NextToken() {
  SkipWhitespaceAndComments();
  if (AtEnd()) return Token::kEndOfInput;
  switch (Peek()) {
    case '{':
      return Token::kObjectBegin;
    case '}':
      return Token::kObjectEnd;
    case '[':
      return Token::kArrayBegin;
    case ']':
      return Token::kArrayEnd;
    case '"':
      return Token::kString;
    case '-':
      return Token::kNumber;
    case 't':
      return Token::kTrue;
    case 'f':
      return Token::kFalse;
    case 'n':
      return Token::kNull;
    case ',':
      return Token::kListSeparator;
    case ':':
      return Token::kPairSeparator;
    default:
      return IsAsciiDigit(Peek()) ? Token::kNumber : Token::kInvalid;
  }
}

void JSONParser::SkipWhitespaceAndComments() {
  for (;;) {
    if (Peek() == '\r' || Peek() == '\n') {
      SkipLineBreak();
    } else if (!Accept(' ') && !Accept('\t') && !SkipComment()) {
      return;
    }
  }
}

void JSONParser::SkipLineBreak() {
  if (Rest().starts_with("\r\n")) ++cursor_.index;
  cursor_.line_start_index = cursor_.index++;
  if (cursor_.line < INT_MAX) ++cursor_.line;
}

// A '/' that starts no comment is consumed all the same.
bool JSONParser::SkipComment() {
  if (!Accept('/')) return false;
  if (Accept('/')) {
    cursor_.index = std::min(text_.find_first_of("\r\n", cursor_.index), text_.size());
    return true;
  }
  if (!Accept('*')) return false;
  constexpr StringPiece kCommentEnd = "*/";
  const size_t end = text_.find(kCommentEnd, cursor_.index);
  cursor_.index = end == StringPiece::npos ? text_.size() : end + kCommentEnd.size();
  return true;
}

scoped_ptr<Value> JSONParser::ConsumeValue(Token token) {
  switch (token) {
    case Token::kObjectBegin:
    case Token::kArrayBegin:
      return ConsumeContainer(token);
    case Token::kString:
      return ConsumeString();
    case Token::kNumber:
      return ConsumeNumber();
    case Token::kTrue:
      return ConsumeLiteral(kTrueLiteral, std::make_unique<FundamentalValue>(true));
    case Token::kFalse:
      return ConsumeLiteral(kFalseLiteral, std::make_unique<FundamentalValue>(false));
    case Token::kNull:
      return ConsumeLiteral(kNullLiteral, Value::CreateNullValue());
    default:
      ReportError(kErrorUnexpectedToken);
      return nullptr;
  }
}

scoped_ptr<Value> JSONParser::ConsumeContainer(Token begin) {
  if (depth_ >= kMaxDepth) {
    ReportError(kErrorTooMuchNesting);
    return nullptr;
  }
  ++cursor_.index;
  ++depth_;
  scoped_ptr<Value> container =
      begin == Token::kObjectBegin ? ConsumeDictionaryEntries() : ConsumeListElements();
  --depth_;
  if (container) ++cursor_.index;
  return container;
}

// Stops on the closing brace.
scoped_ptr<Value> JSONParser::ConsumeDictionaryEntries() {
  auto dictionary = std::make_unique<DictionaryValue>();
  for (std::optional token = NextToken(); token; token = ConsumeListSeparator(Token::kObjectEnd)) {
    if (token == Token::kObjectEnd) return dictionary;
    if (token != Token::kString) {
      ReportError(kErrorUnquotedDictionaryKey);
      return nullptr;
    }
    std::optional<StringBuilder> key = ConsumeStringRaw();
    if (!key) return nullptr;
    if (NextToken() != Token::kPairSeparator) {
      ReportError(kErrorSyntax);
      return nullptr;
    }
    ++cursor_.index;
    scoped_ptr<Value> value = ConsumeValue(NextToken());
    if (!value) return nullptr;
    dictionary->SetWithoutPathExpansion(key->AsString(), std::move(value));
  }
  return nullptr;
}

// Stops on the closing bracket.
scoped_ptr<Value> JSONParser::ConsumeListElements() {
  auto list = std::make_unique<ListValue>();
  for (std::optional token = NextToken(); token; token = ConsumeListSeparator(Token::kArrayEnd)) {
    if (token == Token::kArrayEnd) return list;
    scoped_ptr<Value> element = ConsumeValue(*token);
    if (!element) return nullptr;
    list->Append(std::move(element));
  }
  return nullptr;
}

// After a member of a container: moves to the next one, or to `end`, and returns the token there.
std::optional<JSONParser::Token> JSONParser::ConsumeListSeparator(Token end) {
  Token token = NextToken();
  if (token == end) return end;
  if (token != Token::kListSeparator) {
    // Dictionaries report this one column earlier than lists.
    ReportError(kErrorSyntax, cursor_.index + (end == Token::kObjectEnd ? 0 : 1));
    return std::nullopt;
  }
  ++cursor_.index;
  token = NextToken();
  if (token == end && !(options_ & JSONReader::kAllowTrailingCommas)) {
    ReportError(kErrorTrailingComma);
    return std::nullopt;
  }
  return token;
}

scoped_ptr<Value> JSONParser::ConsumeLiteral(StringPiece literal, scoped_ptr<Value> value) {
  if (!Rest().starts_with(literal)) {
    ReportError(kErrorSyntax);
    return nullptr;
  }
  cursor_.index += literal.size();
  return value;
}

scoped_ptr<Value> JSONParser::ConsumeString() {
  std::optional<StringBuilder> string = ConsumeStringRaw();
  if (!string) return nullptr;
  if (input_copy_ && string->CanBeStringPiece()) {
    return std::make_unique<JSONStringValue>(input_copy_, string->AsStringPiece());
  }
  return std::make_unique<StringValue>(std::move(string->AsString()));
}

scoped_ptr<Value> JSONParser::ConsumeNumber() {
  const size_t start = cursor_.index;
  if (!ConsumeNumberText()) {
    const bool cut_off_after_point = AtEnd() && text_.back() == '.';
    ReportError(kErrorSyntax, cursor_.index + (cut_off_after_point ? 0 : 1));
    return nullptr;
  }
  if (!CheckTokenAfterNumber()) return nullptr;

  const StringPiece text = text_.substr(start, cursor_.index - start);
  if (int integer; StringToInt(text, &integer)) return std::make_unique<FundamentalValue>(integer);
  if (double real; StringToDouble(text.as_string(), &real) && std::isfinite(real)) {
    return std::make_unique<FundamentalValue>(real);
  }
  ReportError(kErrorSyntax, start + 1);
  return nullptr;
}

// False where the text stops being a number; the caller records the error.
bool JSONParser::ConsumeNumberText() {
  Accept('-');
  const bool leading_zero = Peek() == '0';
  const size_t digits = SkipDigits();
  if (digits == 0 || (leading_zero && digits > 1)) return false;
  if (Accept('.') && SkipDigits() == 0) return false;
  if (!Accept('e') && !Accept('E')) return true;
  if (!Accept('+')) Accept('-');
  return SkipDigits() > 0;
}

size_t JSONParser::SkipDigits() {
  const size_t start = cursor_.index;
  while (IsAsciiDigit(Peek())) ++cursor_.index;
  return cursor_.index - start;
}

bool JSONParser::CheckTokenAfterNumber() {
  const Cursor after_number = cursor_;
  switch (NextToken()) {
    case Token::kListSeparator:
    case Token::kArrayEnd:
    case Token::kObjectEnd:
    case Token::kEndOfInput:
      cursor_ = after_number;
      return true;
    default:
      ReportError(kErrorSyntax);
      return false;
  }
}

}  // namespace base::internal
