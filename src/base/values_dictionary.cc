#include <algorithm>
#include <optional>

#include "base/logging.h"
#include "base/strings/string_util.h"
#include "base/values.h"
#include "base/values_internal.h"

namespace base {
namespace {

using internal::ReadChild;
using internal::ValueCast;
using internal::Yield;

constexpr char kPathSeparator = '.';

// Cuts the first key off `path`, unless it is the only one.
std::optional<StringPiece> TakeParentKey(StringPiece& path) {
  const size_t separator = path.find(kPathSeparator);
  if (separator == StringPiece::npos) return std::nullopt;
  const StringPiece key = path.substr(0, separator);
  path.remove_prefix(separator + 1);
  return key;
}

// All three give null for a container of which nothing is left.
scoped_ptr<Value> CopyWithoutEmptyChildren(const Value& node);

scoped_ptr<ListValue> CopyListWithoutEmptyChildren(const ListValue& list) {
  scoped_ptr<ListValue> copy;
  for (const auto& element : list) {
    scoped_ptr<Value> child = CopyWithoutEmptyChildren(*element);
    if (!child) continue;
    if (!copy) copy = std::make_unique<ListValue>();
    copy->Append(std::move(child));
  }
  return copy;
}

scoped_ptr<DictionaryValue> CopyDictionaryWithoutEmptyChildren(const DictionaryValue& dictionary) {
  scoped_ptr<DictionaryValue> copy;
  for (DictionaryValue::Iterator entry(dictionary); !entry.IsAtEnd(); entry.Advance()) {
    scoped_ptr<Value> child = CopyWithoutEmptyChildren(entry.value());
    if (!child) continue;
    if (!copy) copy = std::make_unique<DictionaryValue>();
    copy->SetWithoutPathExpansion(entry.key(), std::move(child));
  }
  return copy;
}

scoped_ptr<Value> CopyWithoutEmptyChildren(const Value& node) {
  if (const ListValue * list; node.GetAsList(&list)) return CopyListWithoutEmptyChildren(*list);
  if (const DictionaryValue * dictionary; node.GetAsDictionary(&dictionary)) {
    return CopyDictionaryWithoutEmptyChildren(*dictionary);
  }
  return node.DeepCopy();
}

}  // namespace

DictionaryValue::DictionaryValue() : Value(Type::kDictionary) {}

scoped_ptr<DictionaryValue> DictionaryValue::From(scoped_ptr<Value> value) {
  return internal::TakeAs<DictionaryValue>(std::move(value));
}

Value* DictionaryValue::Child(StringPiece key) const {
  const auto entry = entries_.find(key);
  return entry == entries_.end() ? nullptr : entry->second.get();
}

Value* DictionaryValue::ChildAt(StringPiece path) const {
  const DictionaryValue* parent = this;
  while (const auto key = TakeParentKey(path)) {
    if (!parent->GetDictionaryWithoutPathExpansion(*key, &parent)) return nullptr;
  }
  return parent->Child(path);
}

void DictionaryValue::Set(StringPiece path, scoped_ptr<Value> value) {
  DictionaryValue* parent = this;
  while (const auto key = TakeParentKey(path)) {
    if (parent->GetDictionaryWithoutPathExpansion(*key, &parent)) continue;
    auto child = std::make_unique<DictionaryValue>();
    DictionaryValue* next = child.get();
    parent->SetWithoutPathExpansion(*key, std::move(child));
    parent = next;
  }
  parent->SetWithoutPathExpansion(path, std::move(value));
}

void DictionaryValue::Set(StringPiece path, Value* value) { Set(path, scoped_ptr<Value>(value)); }
void DictionaryValue::SetBoolean(StringPiece path, bool value) {
  Set(path, std::make_unique<FundamentalValue>(value));
}
void DictionaryValue::SetInteger(StringPiece path, int value) {
  Set(path, std::make_unique<FundamentalValue>(value));
}
void DictionaryValue::SetDouble(StringPiece path, double value) {
  Set(path, std::make_unique<FundamentalValue>(value));
}
void DictionaryValue::SetString(StringPiece path, const std::string& value) {
  Set(path, std::make_unique<StringValue>(value));
}
void DictionaryValue::SetString(StringPiece path, const string16& value) {
  Set(path, std::make_unique<StringValue>(value));
}

void DictionaryValue::SetWithoutPathExpansion(StringPiece key, scoped_ptr<Value> value) {
  CHECK(value);
  entries_.insert_or_assign(key.as_string(), std::move(value));
}

void DictionaryValue::SetWithoutPathExpansion(StringPiece key, Value* value) {
  SetWithoutPathExpansion(key, scoped_ptr<Value>(value));
}
void DictionaryValue::SetBooleanWithoutPathExpansion(StringPiece key, bool value) {
  SetWithoutPathExpansion(key, std::make_unique<FundamentalValue>(value));
}
void DictionaryValue::SetIntegerWithoutPathExpansion(StringPiece key, int value) {
  SetWithoutPathExpansion(key, std::make_unique<FundamentalValue>(value));
}
void DictionaryValue::SetDoubleWithoutPathExpansion(StringPiece key, double value) {
  SetWithoutPathExpansion(key, std::make_unique<FundamentalValue>(value));
}
void DictionaryValue::SetStringWithoutPathExpansion(StringPiece key, const std::string& value) {
  SetWithoutPathExpansion(key, std::make_unique<StringValue>(value));
}
void DictionaryValue::SetStringWithoutPathExpansion(StringPiece key, const string16& value) {
  SetWithoutPathExpansion(key, std::make_unique<StringValue>(value));
}

bool DictionaryValue::Get(StringPiece path, const Value** out) const {
  return ReadChild(ChildAt(path), out);
}
bool DictionaryValue::Get(StringPiece path, Value** out) { return ReadChild(ChildAt(path), out); }
bool DictionaryValue::GetBoolean(StringPiece path, bool* out) const {
  return ReadChild(ChildAt(path), out);
}
bool DictionaryValue::GetInteger(StringPiece path, int* out) const {
  return ReadChild(ChildAt(path), out);
}
bool DictionaryValue::GetDouble(StringPiece path, double* out) const {
  return ReadChild(ChildAt(path), out);
}
bool DictionaryValue::GetString(StringPiece path, std::string* out) const {
  return ReadChild(ChildAt(path), out);
}
bool DictionaryValue::GetString(StringPiece path, string16* out) const {
  return ReadChild(ChildAt(path), out);
}
bool DictionaryValue::GetBinary(StringPiece path, const BinaryValue** out) const {
  return ReadChild(ChildAt(path), out);
}
bool DictionaryValue::GetBinary(StringPiece path, BinaryValue** out) {
  return ReadChild(ChildAt(path), out);
}
bool DictionaryValue::GetDictionary(StringPiece path, const DictionaryValue** out) const {
  return ReadChild(ChildAt(path), out);
}
bool DictionaryValue::GetDictionary(StringPiece path, DictionaryValue** out) {
  return ReadChild(ChildAt(path), out);
}
bool DictionaryValue::GetList(StringPiece path, const ListValue** out) const {
  return ReadChild(ChildAt(path), out);
}
bool DictionaryValue::GetList(StringPiece path, ListValue** out) {
  return ReadChild(ChildAt(path), out);
}

bool DictionaryValue::GetStringASCII(StringPiece path, std::string* out) const {
  std::string text;
  return GetString(path, &text) && IsStringASCII(text) && Yield(out, std::move(text));
}

bool DictionaryValue::GetWithoutPathExpansion(StringPiece key, const Value** out) const {
  return ReadChild(Child(key), out);
}
bool DictionaryValue::GetWithoutPathExpansion(StringPiece key, Value** out) {
  return ReadChild(Child(key), out);
}
bool DictionaryValue::GetBooleanWithoutPathExpansion(StringPiece key, bool* out) const {
  return ReadChild(Child(key), out);
}
bool DictionaryValue::GetIntegerWithoutPathExpansion(StringPiece key, int* out) const {
  return ReadChild(Child(key), out);
}
bool DictionaryValue::GetDoubleWithoutPathExpansion(StringPiece key, double* out) const {
  return ReadChild(Child(key), out);
}
bool DictionaryValue::GetStringWithoutPathExpansion(StringPiece key, std::string* out) const {
  return ReadChild(Child(key), out);
}
bool DictionaryValue::GetStringWithoutPathExpansion(StringPiece key, string16* out) const {
  return ReadChild(Child(key), out);
}
bool DictionaryValue::GetBinaryWithoutPathExpansion(StringPiece key,
                                                    const BinaryValue** out) const {
  return ReadChild(Child(key), out);
}
bool DictionaryValue::GetBinaryWithoutPathExpansion(StringPiece key, BinaryValue** out) {
  return ReadChild(Child(key), out);
}
bool DictionaryValue::GetDictionaryWithoutPathExpansion(StringPiece key,
                                                        const DictionaryValue** out) const {
  return ReadChild(Child(key), out);
}
bool DictionaryValue::GetDictionaryWithoutPathExpansion(StringPiece key, DictionaryValue** out) {
  return ReadChild(Child(key), out);
}
bool DictionaryValue::GetListWithoutPathExpansion(StringPiece key, const ListValue** out) const {
  return ReadChild(Child(key), out);
}
bool DictionaryValue::GetListWithoutPathExpansion(StringPiece key, ListValue** out) {
  return ReadChild(Child(key), out);
}

bool DictionaryValue::Remove(StringPiece path, scoped_ptr<Value>* out) {
  const size_t separator = path.rfind(kPathSeparator);
  if (separator == StringPiece::npos) return RemoveWithoutPathExpansion(path, out);
  auto* parent = ValueCast<DictionaryValue>(ChildAt(path.substr(0, separator)));
  return parent && parent->RemoveWithoutPathExpansion(path.substr(separator + 1), out);
}

bool DictionaryValue::RemoveWithoutPathExpansion(StringPiece key, scoped_ptr<Value>* out) {
  const auto entry = entries_.find(key);
  if (entry == entries_.end()) return false;
  return Yield(out, std::move(entries_.extract(entry).mapped()));
}

bool DictionaryValue::RemovePath(StringPiece path, scoped_ptr<Value>* out) {
  const auto key = TakeParentKey(path);
  if (!key) return RemoveWithoutPathExpansion(path, out);
  auto* child = ValueCast<DictionaryValue>(Child(*key));
  if (!child || !child->RemovePath(path, out)) return false;
  if (child->empty()) RemoveWithoutPathExpansion(*key, nullptr);
  return true;
}

void DictionaryValue::Swap(DictionaryValue* other) { entries_.swap(other->entries_); }

void DictionaryValue::MergeDictionary(const DictionaryValue* other) {
  for (const auto& [key, value] : other->entries_) {
    auto* ours = ValueCast<DictionaryValue>(Child(key));
    const auto* theirs = ValueCast<DictionaryValue>(value.get());
    if (ours && theirs) {
      ours->MergeDictionary(theirs);
    } else {
      SetWithoutPathExpansion(key, value->DeepCopy());
    }
  }
}

scoped_ptr<DictionaryValue> DictionaryValue::CreateDeepCopy() const {
  auto copy = std::make_unique<DictionaryValue>();
  for (const auto& [key, value] : entries_) copy->SetWithoutPathExpansion(key, value->DeepCopy());
  return copy;
}

scoped_ptr<DictionaryValue> DictionaryValue::DeepCopyWithoutEmptyChildren() const {
  scoped_ptr<DictionaryValue> copy = CopyDictionaryWithoutEmptyChildren(*this);
  return copy ? std::move(copy) : std::make_unique<DictionaryValue>();
}

bool DictionaryValue::GetAsDictionary(DictionaryValue** out) { return Yield(out, this); }

bool DictionaryValue::GetAsDictionary(const DictionaryValue** out) const {
  return Yield(out, this);
}

scoped_ptr<Value> DictionaryValue::DeepCopy() const { return CreateDeepCopy(); }

bool DictionaryValue::Equals(const Value* other) const {
  const auto same = [](const auto& a, const auto& b) {
    return a.first == b.first && a.second->Equals(b.second.get());
  };
  const DictionaryValue* dictionary = nullptr;
  return other->GetAsDictionary(&dictionary) &&
         std::ranges::equal(entries_, dictionary->entries_, same);
}

}  // namespace base
