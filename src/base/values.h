#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "base/memory/scoped_ptr.h"
#include "base/strings/string16.h"
#include "base/strings/stringpiece.h"

// A JSON-shaped tree of values. A container owns its children, and a tree belongs to one thread.
// An operation that takes a raw `Value*` takes ownership of it, and every `out` may be null.

namespace base {

class BinaryValue;
class DictionaryValue;
class ListValue;
class StringValue;

// The base of all values, and itself the null value.
class Value {
 public:
  enum class Type : int32_t {
    kNull,
    kBoolean,
    kInteger,
    kDouble,
    kString,
    kBinary,
    kDictionary,
    kList,
  };

  virtual ~Value() = default;

  static scoped_ptr<Value> CreateNullValue();

  Type type() const { return type_; }
  bool IsType(Type type) const { return type == type_; }

  // False, with `out` untouched, when the value cannot be viewed as that type.
  virtual bool GetAsBoolean(bool* out) const;
  virtual bool GetAsInteger(int* out) const;
  virtual bool GetAsDouble(double* out) const;
  virtual bool GetAsString(std::string* out) const;
  virtual bool GetAsString(string16* out) const;
  virtual bool GetAsString(const StringValue** out) const;
  virtual bool GetAsBinary(const BinaryValue** out) const;
  virtual bool GetAsList(ListValue** out);
  virtual bool GetAsList(const ListValue** out) const;
  virtual bool GetAsDictionary(DictionaryValue** out);
  virtual bool GetAsDictionary(const DictionaryValue** out) const;

  virtual scoped_ptr<Value> DeepCopy() const;
  scoped_ptr<Value> CreateDeepCopy() const { return DeepCopy(); }

  virtual bool Equals(const Value* other) const;
  // Either may be a null pointer.
  static bool Equals(const Value* a, const Value* b);

 protected:
  explicit Value(Type type) : type_(type) {}
  Value(const Value&) = default;
  Value& operator=(const Value&) = default;

 private:
  Type type_;
};

// A boolean, an integer or a double. An integer also reads as a double, but never equals one.
class FundamentalValue : public Value {
 public:
  explicit FundamentalValue(bool value);
  explicit FundamentalValue(int value);
  // JSON has no infinities or NaNs, so they are stored as 0.
  explicit FundamentalValue(double value);

  bool GetAsBoolean(bool* out) const override;
  bool GetAsInteger(int* out) const override;
  bool GetAsDouble(double* out) const override;
  scoped_ptr<Value> DeepCopy() const override;
  bool Equals(const Value* other) const override;

 private:
  std::variant<bool, int, double> value_;
};

// Text, held as UTF-8.
class StringValue : public Value {
 public:
  explicit StringValue(std::string text);
  explicit StringValue(const string16& text);

  const std::string& GetString() const { return text_; }

  bool GetAsString(std::string* out) const override;
  bool GetAsString(string16* out) const override;
  bool GetAsString(const StringValue** out) const override;
  scoped_ptr<Value> DeepCopy() const override;
  bool Equals(const Value* other) const override;

 private:
  std::string text_;
};

// Bytes, which have no JSON form.
class BinaryValue : public Value {
 public:
  BinaryValue();
  BinaryValue(scoped_ptr<char[]> buffer, size_t size);

  static scoped_ptr<BinaryValue> CreateWithCopiedBuffer(const char* data, size_t size);

  const char* buffer() const { return buffer_.get(); }
  size_t size() const { return size_; }

  bool GetAsBinary(const BinaryValue** out) const override;
  scoped_ptr<Value> DeepCopy() const override;
  bool Equals(const Value* other) const override;

 private:
  scoped_ptr<char[]> buffer_;
  size_t size_ = 0;
};

// Values under string keys, in byte-wise key order. In a path each '.' leads into a nested
// dictionary; the WithoutPathExpansion forms take the whole string as one key.
class DictionaryValue : public Value {
  using Entries = std::map<std::string, scoped_ptr<Value>, std::less<>>;

 public:
  // Walks the entries of a dictionary that outlives it.
  class Iterator {
   public:
    explicit Iterator(const DictionaryValue& target)
        : target_(target), position_(target.entries_.begin()) {}

    bool IsAtEnd() const { return position_ == target_.entries_.end(); }
    void Advance() { ++position_; }
    const std::string& key() const { return position_->first; }
    const Value& value() const { return *position_->second; }

   private:
    const DictionaryValue& target_;
    Entries::const_iterator position_;
  };

  DictionaryValue();
  DictionaryValue(const DictionaryValue&) = delete;
  DictionaryValue& operator=(const DictionaryValue&) = delete;

  // Null, with `value` destroyed, when it is no dictionary.
  static scoped_ptr<DictionaryValue> From(scoped_ptr<Value> value);

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  bool HasKey(StringPiece key) const { return entries_.contains(key); }
  void Clear() { entries_.clear(); }

  // Whatever stands in the path's way and is no dictionary is replaced by one.
  void Set(StringPiece path, scoped_ptr<Value> value);
  void Set(StringPiece path, Value* value);
  void SetBoolean(StringPiece path, bool value);
  void SetInteger(StringPiece path, int value);
  void SetDouble(StringPiece path, double value);
  void SetString(StringPiece path, const std::string& value);
  void SetString(StringPiece path, const string16& value);

  void SetWithoutPathExpansion(StringPiece key, scoped_ptr<Value> value);
  void SetWithoutPathExpansion(StringPiece key, Value* value);
  void SetBooleanWithoutPathExpansion(StringPiece key, bool value);
  void SetIntegerWithoutPathExpansion(StringPiece key, int value);
  void SetDoubleWithoutPathExpansion(StringPiece key, double value);
  void SetStringWithoutPathExpansion(StringPiece key, const std::string& value);
  void SetStringWithoutPathExpansion(StringPiece key, const string16& value);

  // False, with `out` untouched, when there is no such child or it has another type.
  bool Get(StringPiece path, const Value** out) const;
  bool Get(StringPiece path, Value** out);
  bool GetBoolean(StringPiece path, bool* out) const;
  bool GetInteger(StringPiece path, int* out) const;
  bool GetDouble(StringPiece path, double* out) const;
  bool GetString(StringPiece path, std::string* out) const;
  bool GetString(StringPiece path, string16* out) const;
  bool GetStringASCII(StringPiece path, std::string* out) const;
  bool GetBinary(StringPiece path, const BinaryValue** out) const;
  bool GetBinary(StringPiece path, BinaryValue** out);
  bool GetDictionary(StringPiece path, const DictionaryValue** out) const;
  bool GetDictionary(StringPiece path, DictionaryValue** out);
  bool GetList(StringPiece path, const ListValue** out) const;
  bool GetList(StringPiece path, ListValue** out);

  bool GetWithoutPathExpansion(StringPiece key, const Value** out) const;
  bool GetWithoutPathExpansion(StringPiece key, Value** out);
  bool GetBooleanWithoutPathExpansion(StringPiece key, bool* out) const;
  bool GetIntegerWithoutPathExpansion(StringPiece key, int* out) const;
  bool GetDoubleWithoutPathExpansion(StringPiece key, double* out) const;
  bool GetStringWithoutPathExpansion(StringPiece key, std::string* out) const;
  bool GetStringWithoutPathExpansion(StringPiece key, string16* out) const;
  bool GetBinaryWithoutPathExpansion(StringPiece key, const BinaryValue** out) const;
  bool GetBinaryWithoutPathExpansion(StringPiece key, BinaryValue** out);
  bool GetDictionaryWithoutPathExpansion(StringPiece key, const DictionaryValue** out) const;
  bool GetDictionaryWithoutPathExpansion(StringPiece key, DictionaryValue** out);
  bool GetListWithoutPathExpansion(StringPiece key, const ListValue** out) const;
  bool GetListWithoutPathExpansion(StringPiece key, ListValue** out);

  // A parent that the removal empties stays.
  virtual bool Remove(StringPiece path, scoped_ptr<Value>* out);
  virtual bool RemoveWithoutPathExpansion(StringPiece key, scoped_ptr<Value>* out);
  // A parent that the removal empties goes too.
  virtual bool RemovePath(StringPiece path, scoped_ptr<Value>* out);
  virtual void Swap(DictionaryValue* other);

  // Copies the entries of `other` in. Two dictionaries under one key are merged in turn.
  void MergeDictionary(const DictionaryValue* other);

  scoped_ptr<DictionaryValue> CreateDeepCopy() const;
  // Leaves out empty containers, and those that hold nothing else.
  scoped_ptr<DictionaryValue> DeepCopyWithoutEmptyChildren() const;

  bool GetAsDictionary(DictionaryValue** out) override;
  bool GetAsDictionary(const DictionaryValue** out) const override;
  scoped_ptr<Value> DeepCopy() const override;
  bool Equals(const Value* other) const override;

 private:
  // Both give null for a missing child.
  Value* ChildAt(StringPiece path) const;
  Value* Child(StringPiece key) const;

  Entries entries_;
};

// A sequence of values.
class ListValue : public Value {
  using Elements = std::vector<scoped_ptr<Value>>;

 public:
  using const_iterator = Elements::const_iterator;

  ListValue();
  ListValue(const ListValue&) = delete;
  ListValue& operator=(const ListValue&) = delete;

  // Null, with `value` destroyed, when it is no list.
  static scoped_ptr<ListValue> From(scoped_ptr<Value> value);

  size_t size() const { return elements_.size(); }
  bool empty() const { return elements_.empty(); }
  const_iterator begin() const { return elements_.begin(); }
  const_iterator end() const { return elements_.end(); }
  void Clear() { elements_.clear(); }

  // A gap up to `index` is filled with null values. False for a null pointer.
  bool Set(size_t index, scoped_ptr<Value> value);
  bool Set(size_t index, Value* value);

  // False, with `out` untouched, past the end or for an element of another type.
  bool Get(size_t index, const Value** out) const;
  bool Get(size_t index, Value** out);
  bool GetBoolean(size_t index, bool* out) const;
  bool GetInteger(size_t index, int* out) const;
  bool GetDouble(size_t index, double* out) const;
  bool GetString(size_t index, std::string* out) const;
  bool GetString(size_t index, string16* out) const;
  bool GetBinary(size_t index, const BinaryValue** out) const;
  bool GetBinary(size_t index, BinaryValue** out);
  bool GetDictionary(size_t index, const DictionaryValue** out) const;
  bool GetDictionary(size_t index, DictionaryValue** out);
  bool GetList(size_t index, const ListValue** out) const;
  bool GetList(size_t index, ListValue** out);

  virtual bool Remove(size_t index, scoped_ptr<Value>* out);
  // Removes the first equal element and tells where it was.
  bool Remove(const Value& value, size_t* index);
  // Returns the position of the element that followed.
  const_iterator Erase(const_iterator position, scoped_ptr<Value>* out);

  void Append(scoped_ptr<Value> value);
  void Append(Value* value);
  void AppendBoolean(bool value);
  void AppendInteger(int value);
  void AppendDouble(double value);
  void AppendString(const std::string& value);
  void AppendString(const string16& value);
  void AppendStrings(const std::vector<std::string>& values);
  void AppendStrings(const std::vector<string16>& values);
  // False, with `value` destroyed, when an equal element exists.
  bool AppendIfNotPresent(Value* value);
  // False when `index` exceeds the size; `value` then stays the caller's.
  bool Insert(size_t index, Value* value);

  const_iterator Find(const Value& value) const;
  virtual void Swap(ListValue* other);

  scoped_ptr<ListValue> CreateDeepCopy() const;

  bool GetAsList(ListValue** out) override;
  bool GetAsList(const ListValue** out) const override;
  scoped_ptr<Value> DeepCopy() const override;
  bool Equals(const Value* other) const override;

 private:
  // Null past the end.
  Value* Element(size_t index) const;

  Elements elements_;
};

// Writes a tree in some format, to a place that the implementation knows.
class ValueSerializer {
 public:
  virtual ~ValueSerializer() = default;
  virtual bool Serialize(const Value& root) = 0;
};

// Reads a tree back. A failure gives null, and fills the outputs that are given.
class ValueDeserializer {
 public:
  virtual ~ValueDeserializer() = default;
  virtual scoped_ptr<Value> Deserialize(int* error_code, std::string* error_str) = 0;
};

// Pretty-printed JSON, with its final line ending.
std::ostream& operator<<(std::ostream& out, const Value& value);

}  // namespace base
