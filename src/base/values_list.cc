#include <algorithm>

#include "base/logging.h"
#include "base/values.h"
#include "base/values_internal.h"

namespace base {

using internal::ReadChild;
using internal::Yield;

ListValue::ListValue() : Value(Type::kList) {}

scoped_ptr<ListValue> ListValue::From(scoped_ptr<Value> value) {
  return internal::TakeAs<ListValue>(std::move(value));
}

Value* ListValue::Element(size_t index) const {
  return index < size() ? elements_[index].get() : nullptr;
}

bool ListValue::Set(size_t index, scoped_ptr<Value> value) {
  if (!value) return false;
  while (size() <= index) Append(CreateNullValue());
  elements_[index] = std::move(value);
  return true;
}

bool ListValue::Set(size_t index, Value* value) { return Set(index, scoped_ptr<Value>(value)); }

bool ListValue::Get(size_t index, const Value** out) const {
  return ReadChild(Element(index), out);
}
bool ListValue::Get(size_t index, Value** out) { return ReadChild(Element(index), out); }
bool ListValue::GetBoolean(size_t index, bool* out) const { return ReadChild(Element(index), out); }
bool ListValue::GetInteger(size_t index, int* out) const { return ReadChild(Element(index), out); }
bool ListValue::GetDouble(size_t index, double* out) const {
  return ReadChild(Element(index), out);
}
bool ListValue::GetString(size_t index, std::string* out) const {
  return ReadChild(Element(index), out);
}
bool ListValue::GetString(size_t index, string16* out) const {
  return ReadChild(Element(index), out);
}
bool ListValue::GetBinary(size_t index, const BinaryValue** out) const {
  return ReadChild(Element(index), out);
}
bool ListValue::GetBinary(size_t index, BinaryValue** out) {
  return ReadChild(Element(index), out);
}
bool ListValue::GetDictionary(size_t index, const DictionaryValue** out) const {
  return ReadChild(Element(index), out);
}
bool ListValue::GetDictionary(size_t index, DictionaryValue** out) {
  return ReadChild(Element(index), out);
}
bool ListValue::GetList(size_t index, const ListValue** out) const {
  return ReadChild(Element(index), out);
}
bool ListValue::GetList(size_t index, ListValue** out) { return ReadChild(Element(index), out); }

bool ListValue::Remove(size_t index, scoped_ptr<Value>* out) {
  if (index >= size()) return false;
  Erase(begin() + index, out);
  return true;
}

bool ListValue::Remove(const Value& value, size_t* index) {
  const auto position = Find(value);
  if (position == end()) return false;
  const size_t former_index = position - begin();
  elements_.erase(position);
  return Yield(index, former_index);
}

ListValue::const_iterator ListValue::Erase(const_iterator position, scoped_ptr<Value>* out) {
  scoped_ptr<Value> element = std::move(elements_[position - begin()]);
  const auto next = elements_.erase(position);
  Yield(out, std::move(element));
  return next;
}

void ListValue::Append(scoped_ptr<Value> value) {
  CHECK(value);
  elements_.push_back(std::move(value));
}

void ListValue::Append(Value* value) { Append(scoped_ptr<Value>(value)); }
void ListValue::AppendBoolean(bool value) { Append(std::make_unique<FundamentalValue>(value)); }
void ListValue::AppendInteger(int value) { Append(std::make_unique<FundamentalValue>(value)); }
void ListValue::AppendDouble(double value) { Append(std::make_unique<FundamentalValue>(value)); }
void ListValue::AppendString(const std::string& value) {
  Append(std::make_unique<StringValue>(value));
}
void ListValue::AppendString(const string16& value) {
  Append(std::make_unique<StringValue>(value));
}

void ListValue::AppendStrings(const std::vector<std::string>& values) {
  for (const std::string& value : values) AppendString(value);
}

void ListValue::AppendStrings(const std::vector<string16>& values) {
  for (const string16& value : values) AppendString(value);
}

bool ListValue::AppendIfNotPresent(Value* value) {
  CHECK(value);
  scoped_ptr<Value> owned(value);
  if (Find(*owned) != end()) return false;
  Append(std::move(owned));
  return true;
}

bool ListValue::Insert(size_t index, Value* value) {
  CHECK(value);
  if (index > size()) return false;
  elements_.emplace(begin() + index, value);
  return true;
}

ListValue::const_iterator ListValue::Find(const Value& value) const {
  return std::ranges::find_if(elements_, [&](const auto& e) { return value.Equals(e.get()); });
}

void ListValue::Swap(ListValue* other) { elements_.swap(other->elements_); }

scoped_ptr<ListValue> ListValue::CreateDeepCopy() const {
  auto copy = std::make_unique<ListValue>();
  for (const auto& element : elements_) copy->Append(element->DeepCopy());
  return copy;
}

bool ListValue::GetAsList(ListValue** out) { return Yield(out, this); }

bool ListValue::GetAsList(const ListValue** out) const { return Yield(out, this); }

scoped_ptr<Value> ListValue::DeepCopy() const { return CreateDeepCopy(); }

bool ListValue::Equals(const Value* other) const {
  const auto same = [](const auto& a, const auto& b) { return a->Equals(b.get()); };
  const ListValue* list = nullptr;
  return other->GetAsList(&list) && std::ranges::equal(elements_, list->elements_, same);
}

}  // namespace base
