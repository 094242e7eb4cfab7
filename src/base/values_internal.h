#pragma once

#include <string>
#include <type_traits>
#include <utility>

#include "base/values.h"

// What the getters of the value classes share.

namespace base::internal {

// The successful end of a getter, whose output is optional.
template <typename Out, typename In>
bool Yield(Out* out, In&& value) {
  if (out) *out = std::forward<In>(value);
  return true;
}

// `value`, which may be null, as the class T; null when it carries another tag.
template <typename T>
T* ValueCast(Value* value) {
  using Class = std::remove_const_t<T>;
  const auto has = [value](Value::Type type) { return value && value->IsType(type); };
  if constexpr (std::is_same_v<Class, BinaryValue>) {
    if (!has(Value::Type::kBinary)) return nullptr;
  } else if constexpr (std::is_same_v<Class, DictionaryValue>) {
    if (!has(Value::Type::kDictionary)) return nullptr;
  } else if constexpr (std::is_same_v<Class, ListValue>) {
    if (!has(Value::Type::kList)) return nullptr;
  }
  return static_cast<T*>(value);
}

// Reads a container's child as the type of `out`. A missing child is null, and gives false.
inline bool ReadChild(Value* child, bool* out) { return child && child->GetAsBoolean(out); }
inline bool ReadChild(Value* child, int* out) { return child && child->GetAsInteger(out); }
inline bool ReadChild(Value* child, double* out) { return child && child->GetAsDouble(out); }
inline bool ReadChild(Value* child, std::string* out) { return child && child->GetAsString(out); }
inline bool ReadChild(Value* child, string16* out) { return child && child->GetAsString(out); }
template <typename T>
bool ReadChild(Value* child, T** out) {
  T* typed = ValueCast<T>(child);
  return typed && Yield(out, typed);
}

// Takes over `value` as the class T, or destroys it.
template <typename T>
scoped_ptr<T> TakeAs(scoped_ptr<Value> value) {
  if (!ValueCast<T>(value.get())) return nullptr;
  return scoped_ptr<T>(static_cast<T*>(value.release()));
}

}  // namespace base::internal
