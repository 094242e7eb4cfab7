/*
 * Implements the leaf values of the tree and the defaults they inherit. The base class answers
 * each GetAs call with false, and a leaf overrides those it can serve, passing its result through
 * Yield(). A new kind of value must also override Equals() and DeepCopy(), or it would compare
 * equal to null and be copied as null.
 */
#include "base/values.h"

#include <algorithm>
#include <cmath>
#include <ostream>
#include <string_view>

#include "base/json/json_writer.h"
#include "base/strings/utf_string_conversions.h"
#include "base/values_internal.h"

namespace base {

using internal::Yield;

// The constructor is protected, so std::make_unique could not reach it.
scoped_ptr<Value> Value::CreateNullValue() { return scoped_ptr<Value>(new Value(Type::kNull)); }

bool Value::GetAsBoolean(bool*) const { return false; }
bool Value::GetAsInteger(int*) const { return false; }
bool Value::GetAsDouble(double*) const { return false; }
bool Value::GetAsString(std::string*) const { return false; }
bool Value::GetAsString(string16*) const { return false; }
bool Value::GetAsString(const StringValue**) const { return false; }
bool Value::GetAsBinary(const BinaryValue**) const { return false; }
bool Value::GetAsList(ListValue**) { return false; }
bool Value::GetAsList(const ListValue**) const { return false; }
bool Value::GetAsDictionary(DictionaryValue**) { return false; }
bool Value::GetAsDictionary(const DictionaryValue**) const { return false; }

scoped_ptr<Value> Value::DeepCopy() const { return CreateNullValue(); }

// Needs a non-null `other`; the static overload below is the one that takes null pointers.
bool Value::Equals(const Value* other) const { return other->IsType(Type::kNull); }

// The pointers are compared only when at least one is null, so two nulls are equal and a single
// null equals nothing.
bool Value::Equals(const Value* a, const Value* b) { return a && b ? a->Equals(b) : a == b; }

FundamentalValue::FundamentalValue(bool value) : Value(Type::kBoolean), value_(value) {}

FundamentalValue::FundamentalValue(int value) : Value(Type::kInteger), value_(value) {}

FundamentalValue::FundamentalValue(double value)
    : Value(Type::kDouble), value_(std::isfinite(value) ? value : 0.0) {}

bool FundamentalValue::GetAsBoolean(bool* out) const {
  // Each constructor sets the type and the matching alternative together, so std::get cannot throw
  // after this check.
  return IsType(Type::kBoolean) && Yield(out, std::get<bool>(value_));
}

bool FundamentalValue::GetAsInteger(int* out) const {
  return IsType(Type::kInteger) && Yield(out, std::get<int>(value_));
}

bool FundamentalValue::GetAsDouble(double* out) const {
  if (IsType(Type::kInteger)) return Yield(out, std::get<int>(value_));
  return IsType(Type::kDouble) && Yield(out, std::get<double>(value_));
}

scoped_ptr<Value> FundamentalValue::DeepCopy() const {
  return std::make_unique<FundamentalValue>(*this);
}

bool FundamentalValue::Equals(const Value* other) const {
  // The type check comes first because the cast relies on it: a value that reports one of these
  // three types must be a FundamentalValue.
  return other->IsType(type()) && value_ == static_cast<const FundamentalValue*>(other)->value_;
}

StringValue::StringValue(std::string text) : Value(Type::kString), text_(std::move(text)) {}

StringValue::StringValue(const string16& text) : StringValue(UTF16ToUTF8(text)) {}

bool StringValue::GetAsString(std::string* out) const { return Yield(out, text_); }

bool StringValue::GetAsString(string16* out) const { return Yield(out, UTF8ToUTF16(text_)); }

bool StringValue::GetAsString(const StringValue** out) const { return Yield(out, this); }

scoped_ptr<Value> StringValue::DeepCopy() const { return std::make_unique<StringValue>(text_); }

bool StringValue::Equals(const Value* other) const {
  // Not every string is a StringValue: the JSON reader has its own class.
  std::string other_text;
  return other->GetAsString(&other_text) && other_text == text_;
}

BinaryValue::BinaryValue() : Value(Type::kBinary) {}

BinaryValue::BinaryValue(scoped_ptr<char[]> buffer, size_t size)
    : Value(Type::kBinary), buffer_(std::move(buffer)), size_(size) {}

scoped_ptr<BinaryValue> BinaryValue::CreateWithCopiedBuffer(const char* data, size_t size) {
  // The bytes start out uninitialized, as the copy fills all of them.
  auto copy = std::make_unique_for_overwrite<char[]>(size);
  std::copy_n(data, size, copy.get());
  return std::make_unique<BinaryValue>(std::move(copy), size);
}

bool BinaryValue::GetAsBinary(const BinaryValue** out) const { return Yield(out, this); }

// A default-constructed value, with a null buffer and size 0, gets a copy with a non-null empty
// buffer, and the two still compare equal.
scoped_ptr<Value> BinaryValue::DeepCopy() const { return CreateWithCopiedBuffer(buffer(), size_); }

bool BinaryValue::Equals(const Value* other) const {
  const BinaryValue* binary = nullptr;
  // The explicit sizes make zero bytes count as data instead of ending the comparison.
  return other->GetAsBinary(&binary) &&
         std::string_view(buffer(), size_) == std::string_view(binary->buffer(), binary->size_);
}

std::ostream& operator<<(std::ostream& out, const Value& value) {
  std::string json;
  JSONWriter::WriteWithOptions(value, JSONWriter::kPrettyPrint, &json);
  return out << json;
}

}  // namespace base
