#include "base/json/json_writer.h"

#include <cmath>
#include <cstdint>
#include <utility>

#include "base/json/string_escape.h"
#include "base/logging.h"
#include "base/strings/string_number_conversions.h"
#include "base/values.h"

namespace base {
namespace {

constexpr size_t kInitialCapacity = 1024;
constexpr size_t kIndentWidth = 3;

bool IsInt64(double value) {
  return value >= -0x1p63 && value < 0x1p63 && std::floor(value) == value;
}

// The text of a double that JSON allows and that reads back as a double.
std::string FormatDouble(double value) {
  std::string text = DoubleToString(value);
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  const size_t first_digit = text.starts_with('-') ? 1 : 0;
  if (text[first_digit] == '.') text.insert(first_digit, 1, '0');
  return text;
}

template <typename T>
T As(const Value& node, bool (Value::*get)(T*) const) {
  T value{};
  (node.*get)(&value);
  return value;
}

}  // namespace

bool JSONWriter::Write(const Value& node, std::string* json) {
  return WriteWithOptions(node, 0, json);
}

bool JSONWriter::WriteWithOptions(const Value& node, int options, std::string* json) {
  json->clear();
  json->reserve(kInitialCapacity);
  JSONWriter writer(options, json);
  const bool complete = writer.BuildJSONString(node, 0);
  writer.WriteIfPretty(kPrettyPrintLineEnding);
  return complete;
}

JSONWriter::JSONWriter(int options, std::string* json)
    : skip_binary_(options & kOmitBinaryValues),
      plain_integral_doubles_(options & kPlainIntegralDoubles),
      pretty_(options & kPrettyPrint),
      out_(json) {}

bool JSONWriter::BuildJSONString(const Value& node, size_t depth) {
  switch (node.type()) {
    case Value::Type::kNull:
      out_->append("null");
      return true;
    case Value::Type::kBoolean:
      out_->append(As(node, &Value::GetAsBoolean) ? "true" : "false");
      return true;
    case Value::Type::kInteger:
      out_->append(IntToString(As(node, &Value::GetAsInteger)));
      return true;
    case Value::Type::kDouble:
      WriteDouble(As(node, &Value::GetAsDouble));
      return true;
    case Value::Type::kString:
      EscapeJSONString(As<std::string>(node, &Value::GetAsString), true, out_);
      return true;
    case Value::Type::kBinary:
      LOG_IF(ERROR, !skip_binary_) << "Cannot serialize binary value.";
      return skip_binary_;
    case Value::Type::kDictionary:
      return WriteDictionary(static_cast<const DictionaryValue&>(node), depth);
    case Value::Type::kList:
      return WriteList(static_cast<const ListValue&>(node), depth);
  }
  return false;
}

void JSONWriter::WriteDouble(double value) {
  const bool plain = plain_integral_doubles_ && IsInt64(value);
  out_->append(plain ? Int64ToString(static_cast<int64_t>(value)) : FormatDouble(value));
}

bool JSONWriter::WriteDictionary(const DictionaryValue& dictionary, size_t depth) {
  bool complete = true;
  bool first = true;
  out_->push_back('{');
  WriteIfPretty(kPrettyPrintLineEnding);
  for (DictionaryValue::Iterator entry(dictionary); !entry.IsAtEnd(); entry.Advance()) {
    if (Omits(entry.value())) continue;
    if (!std::exchange(first, false)) {
      out_->push_back(',');
      WriteIfPretty(kPrettyPrintLineEnding);
    }
    IndentLine(depth + 1);
    EscapeJSONString(entry.key(), true, out_);
    out_->push_back(':');
    WriteIfPretty(" ");
    complete &= BuildJSONString(entry.value(), depth + 1);
  }
  WriteIfPretty(kPrettyPrintLineEnding);
  IndentLine(depth);
  out_->push_back('}');
  return complete;
}

bool JSONWriter::WriteList(const ListValue& list, size_t depth) {
  bool complete = true;
  bool first = true;
  out_->push_back('[');
  WriteIfPretty(" ");
  for (const auto& element : list) {
    if (Omits(*element)) continue;
    if (!std::exchange(first, false)) {
      out_->push_back(',');
      WriteIfPretty(" ");
    }
    complete &= BuildJSONString(*element, depth);
  }
  WriteIfPretty(" ");
  out_->push_back(']');
  return complete;
}

bool JSONWriter::Omits(const Value& node) const {
  return skip_binary_ && node.IsType(Value::Type::kBinary);
}

void JSONWriter::WriteIfPretty(const char* text) {
  if (pretty_) out_->append(text);
}

void JSONWriter::IndentLine(size_t depth) {
  if (pretty_) out_->append(kIndentWidth * depth, ' ');
}

}  // namespace base
